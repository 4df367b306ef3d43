#!/usr/bin/env bash
# The OCI images scripts/image builds: two builds of Debian 13's from two copies of the tree
# give the same bytes; each image, and Debian 12's (DATA1_IMAGE_SUITE=bookworm, on a Debian
# 12 machine; a later one refuses it), says its release in /etc/os-release and its packages
# in dpkg's status, as a vulnerability scanner reads them; podman load and skopeo copy take
# each archive; Debian's copyright files are in them; and each runs under podman with a
# read-only root, no capability and no --user, as its own non-root user: lighttpd answers a
# GET and 1 MiB POSTs (one with a length, one chunked, which lighttpd keeps in its tmpfs) on
# port 8080, the FastCGI sidecar answers cgi-fcgi on the socket in its volume and on TCP
# port 9000, and SIGTERM stops each within 2 s. Debian's nginx with deploy/image's
# configuration answers through the sidecar. The container commands of README and
# docs/fleet.md run as written: both Pod files, as scripts/image writes them, under podman
# kube play (the nginx image the sidecar's names being Debian 13's nginx, built here). The
# containers run in a network namespace of this test's own.
#   oci_images.sh SOURCE_DIR
# Exits 77 (skipped) without root, private mounts or a network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/response.sh"
source "$here/root.sh"
source "$here/source_tree.sh"
# Debian 13's podman warns on every call where the machine has cgroups v1, on standard
# error, which the checks of the containers' own output read.
export PODMAN_IGNORE_CGROUPSV1_WARNING=1

# pm ARG...: podman with the store of this test's own, in $store: the machine's images and
# containers are left alone.
pm() {
	podman --root "$store/root" --runroot "$store/run" --storage-driver vfs "$@"
}

# wait_for WHAT COMMAND...: runs COMMAND until it succeeds, for at most 20 s.
wait_for() {
	local what=$1
	shift
	for _ in $(seq 200); do
		"$@" >/dev/null 2>&1 && return 0
		sleep 0.1
	done
	fail "$what: not there after 20 s"
}

# in_container CONTAINER COMMAND...: COMMAND in the container's namespaces and root, as its
# user, as podman exec would run a health check. Not podman exec itself: in a chroot (a fresh
# root's CI) runc's exec enters the container's mount namespace but not its root, and runs
# the chroot's programs instead.
in_container() {
	local pid ids
	pid=$(pm inspect --format '{{.State.Pid}}' "$1")
	ids=$(awk '/^Uid:/ { u = $2 } /^Gid:/ { g = $2 } END { print u, g }' "/proc/$pid/status")
	shift
	nsenter --target "$pid" --mount --uts --ipc --net --pid --root --wd \
		--setuid "${ids% *}" --setgid "${ids#* }" -- "$@"
}

# check_user CONTAINER UID: the container's first process runs as UID, not root.
check_user() {
	local pid uids
	pid=$(pm inspect --format '{{.State.Pid}}' "$1")
	uids=$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status")
	[[ $uids == "$2 $2 $2 $2" ]] || fail "$1 runs as uids $uids, expected $2"
}

# stop_within_2s CONTAINER: SIGTERM ends it with status 0; podman's SIGKILL 2 s later
# would leave 137.
stop_within_2s() {
	local status
	pm stop --time 2 "$1" >/dev/null
	status=$(pm inspect --format '{{.State.ExitCode}}' "$1")
	[[ $status == 0 ]] || fail "$1 after SIGTERM: exit status $status (137: still running after 2 s)"
	pm rm "$1" >/dev/null
}

# check_http NAME CURL_OPTION...: a request to port 8080 gets 200 and the record.
check_http() {
	local name=$1
	shift
	curl -sS -o "$scratch/body" -D "$scratch/headers" "$@" "http://127.0.0.1:8080/data1" ||
		fail "$name: curl failed"
	head -n 1 "$scratch/headers" | grep -q '^HTTP/1.1 200 ' || fail "$name: $(head -n 1 "$scratch/headers")"
	has_expected_fields "$scratch/headers" || fail "$name: headers"$'\n'"$(cat "$scratch/headers")"
	cmp -s "$scratch/body" <(expected_body) || fail "$name: body $(od -c "$scratch/body" | head -n 3)"
	echo "ok: $name: 200 and the record"
}

# nginx_beside_sidecar: Debian's nginx with the files the Pod gives it, deploy/image/
# nginx-sidecar.conf in conf.d/ and the package's FastCGI snippet, on the loopback it
# shares with the sidecar as a Pod's containers do, answers on port 8080 through it.
nginx_beside_sidecar() {
	local conf=$scratch/nginx kind
	mkdir -p "$conf/conf.d" "$conf/snippets" "$conf/temp"
	cp /etc/nginx/fastcgi_params "$conf/"
	cp "$source_dir/deploy/image/nginx-sidecar.conf" "$conf/conf.d/data1.conf"
	cp "$source_dir/deploy/nginx-fastcgi.conf" "$conf/snippets/data1-fastcgi.conf"
	{
		printf 'daemon off;\npid %s/nginx.pid;\nerror_log stderr warn;\n' "$conf"
		printf 'events { worker_connections 64; }\nhttp {\n\taccess_log off;\n'
		for kind in client_body fastcgi proxy uwsgi scgi; do
			printf '\t%s_temp_path %s/temp/%s;\n' "$kind" "$conf" "$kind"
		done
		printf '\tinclude %s/conf.d/*.conf;\n}\n' "$conf"
	} >"$conf/nginx.conf"
	nginx -p "$conf" -c "$conf/nginx.conf" -e stderr 2>"$scratch/nginx.log" &
	nginx_pid=$!
	wait_for "nginx on 127.0.0.1 port 8080" curl -so /dev/null http://127.0.0.1:8080/
	check_http "nginx beside the sidecar: GET"
	check_http "nginx beside the sidecar: a 1 MiB POST" --data-binary "@$scratch/mebibyte"
	kill "$nginx_pid"
	wait "$nginx_pid" || true
}

if [[ ${1:-} == --in-namespace ]]; then
	scratch=$2 version=$3 source_dir=$4 store=$2/storage
	ip link set lo up
	lighttpd_image=localhost/data1-lighttpd:$version fastcgi_image=localhost/data1-fastcgi:$version
	confined=(--network host --read-only --cap-drop all --security-opt no-new-privileges)

	# podman's --read-only puts tmpfs on /run, /tmp and /var/tmp; lighttpd's own folders
	# get theirs, the container's user's (U).
	pm run -d --name lighttpd "${confined[@]}" --tmpfs /run/lighttpd:U \
		--tmpfs /var/cache/lighttpd:U --tmpfs /var/log/lighttpd:U "$lighttpd_image" >/dev/null
	wait_for "lighttpd on 127.0.0.1 port 8080" curl -so /dev/null http://127.0.0.1:8080/
	check_user lighttpd 33
	check_http "data1-lighttpd: GET"
	head -c 1048576 /dev/urandom >"$scratch/mebibyte"
	check_http "data1-lighttpd: a 1 MiB POST" --data-binary "@$scratch/mebibyte"
	check_http "data1-lighttpd: a chunked 1 MiB POST" -H 'Transfer-Encoding: chunked' \
		--data-binary "@$scratch/mebibyte"
	in_container lighttpd busybox touch /etc/written 2>/dev/null && fail "the root of data1-lighttpd is writable"
	in_container lighttpd busybox touch /var/cache/lighttpd/written || fail "/var/cache/lighttpd is not writable"
	in_container lighttpd busybox wget -q -O /dev/null http://127.0.0.1:8080/data1 ||
		fail "the health check (busybox wget) failed"
	pm logs lighttpd 2>&1 | grep -q 'server started' || fail "lighttpd logged nothing to standard error"
	stop_within_2s lighttpd
	echo "ok: data1-lighttpd: as uid 33 on a read-only root, logging to standard error, stopped by SIGTERM"

	if [[ -f $scratch/bookworm/data1-lighttpd.tar ]]; then
		pm run -d --name lighttpd "${confined[@]}" --tmpfs /run/lighttpd:U \
			--tmpfs /var/cache/lighttpd:U --tmpfs /var/log/lighttpd:U localhost/data1-lighttpd:bookworm >/dev/null
		wait_for "Debian 12's lighttpd on 127.0.0.1 port 8080" curl -so /dev/null http://127.0.0.1:8080/
		check_http "data1-lighttpd of Debian 12: a chunked 1 MiB POST" -H 'Transfer-Encoding: chunked' \
			--data-binary "@$scratch/mebibyte"
		stop_within_2s lighttpd
	fi

	# The sidecar on the socket in its volume, a folder here that the responder's user
	# (nobody) owns, and on TCP.
	socket_folder=$scratch/run-data1
	install -d -o 65534 -g 33 -m 0770 "$socket_folder"
	rows=(
		"the socket in its volume|unix|-v|$socket_folder:/run/data1|$socket_folder/data1.sock|/run/data1/data1.sock"
		"TCP port 9000|tcp|-a|127.0.0.1|127.0.0.1:9000|127.0.0.1:9000")
	for row in "${rows[@]}"; do
		IFS='|' read -r name kind option value address inside <<<"$row"
		if [[ $kind == unix ]]; then
			pm run -d --name fastcgi "${confined[@]}" "$option" "$value" "$fastcgi_image" >/dev/null
			wait_for "the socket $address" test -S "$address"
		else
			pm run -d --name fastcgi "${confined[@]}" "$fastcgi_image" "$option" "$value" -p 9000 \
				-- /usr/lib/cgi-bin/data1 >/dev/null
			wait_for "the responder on $address" bash -c ': >/dev/tcp/127.0.0.1/9000'
		fi
		check_user fastcgi 65534
		status=0
		cgi-fcgi -bind -connect "$address" >"$scratch/stdout" 2>"$scratch/stderr" </dev/null || status=$?
		check_run "$scratch/stdout" "$scratch/stderr" "$status" fastcgi
		# The health check, from inside.
		status=0
		in_container fastcgi cgi-fcgi -bind -connect "$inside" >"$scratch/stdout" 2>"$scratch/stderr" ||
			status=$?
		check_run "$scratch/stdout" "$scratch/stderr" "$status" fastcgi
		[[ $kind == tcp ]] && nginx_beside_sidecar
		stop_within_2s fastcgi
		echo "ok: data1-fastcgi on $name: as uid 65534, cgi-fcgi gets the responder's answer, stopped by SIGTERM"
	done

	# The pages' container commands, each block after a <!-- image commands --> line, run as
	# they stand, in order, in the tree the images were built in, podman being this test's:
	# README's lines, then docs/fleet.md's, which play the Pod files scripts/image wrote.
	mkdir -p "$scratch/bin"
	printf '#!/bin/sh\nexec /usr/bin/podman --root "%s" --runroot "%s" --storage-driver vfs "$@"\n' \
		"$store/root" "$store/run" >"$scratch/bin/podman"
	chmod 0755 "$scratch/bin/podman"
	for page in README.md docs/fleet.md; do
		# shellcheck disable=SC2016 # sed's own $
		sed -n '/^<!-- image commands -->$/,/^```$/{/^<!--/d;/^```/d;p}' "$source_dir/$page" \
			>"$scratch/commands.sh"
		[[ -s $scratch/commands.sh ]] || fail "$page has no <!-- image commands --> block"
		status=0
		(cd "$scratch/first" && PATH=$scratch/bin:$PATH bash -euxo pipefail "$scratch/commands.sh") \
			>"$scratch/commands.log" 2>&1 || status=$?
		((status == 0)) || fail "$page's image commands: status $status:"$'\n'"$(cat "$scratch/commands.log")"
		answers=$(grep -oF "$(expected_body | tail -n 1)" "$scratch/commands.log" | wc -l)
		((answers >= 1)) || fail "$page's image commands: no answer:"$'\n'"$(cat "$scratch/commands.log")"
		echo "ok: $page's image commands run as written, $(wc -l <"$scratch/commands.sh") lines: $answers answers"
		if [[ $page == README.md ]]; then
			check_user data1 33
			for row in "data1-socket|/run/data1/data1.sock" "data1-tcp|127.0.0.1:9000"; do
				IFS='|' read -r name address <<<"$row"
				status=0
				in_container "$name" cgi-fcgi -bind -connect "$address" >"$scratch/stdout" \
					2>"$scratch/stderr" </dev/null || status=$?
				check_run "$scratch/stdout" "$scratch/stderr" "$status" fastcgi
				check_user "$name" 65534
			done
			echo "ok: README's sidecars answer cgi-fcgi on the socket in the volume and on TCP in the pod"
		fi
		pm pod rm --force --all >/dev/null
		pm rm --force --all >/dev/null
		pm volume rm --force --all >/dev/null
	done
	exit 0
fi

source_dir=$1
root_and_namespaces_or_skip "running podman"
network_namespace_or_skip
for tool in podman umoci skopeo mmdebstrap runc catatonit cgi-fcgi curl ip nginx nsenter; do
	command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test installs it)"
done

scratch=$(mktemp -d)
store=$scratch/storage
# A configuration of this test's own: runc, not crun, which fails on a hybrid cgroup tree;
# limits that root without CAP_SYS_RESOURCE (a container's root) can set; and, for podman 4
# (Debian 12's), CNI's bridge for published ports and pods, whichever of CNI and netavark apt
# brought in first (podman 5 has netavark alone).
cat >"$scratch/containers.conf" <<'EOF'
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=4096:4096"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
if [[ $(podman --version) == "podman version 4."* ]]; then
	printf '\n[network]\nnetwork_backend = "cni"\n' >>"$scratch/containers.conf"
fi
export CONTAINERS_CONF=$scratch/containers.conf
cleanup() {
	pm rm --force --all >/dev/null 2>&1 || true
	[[ -n ${KEEP:-} ]] || rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

SOURCE_DATE_EPOCH=$(source_date_epoch "$source_dir")
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^\tVERSION \([0-9.]*\)$/\1/p' "$source_dir/CMakeLists.txt")
for build in first second; do
	copy_tree "$source_dir" "$scratch/$build"
	echo "== scripts/image in a copy of the tree ($build build)"
	(cd "$scratch/$build" && scripts/image) >"$scratch/$build.log" 2>&1 ||
		fail "scripts/image:"$'\n'"$(cat "$scratch/$build.log")"
done
grep 'sha256' "$scratch/first.log"
# The images of Debian 12, from the second copy once its Debian 13 ones are compared.
echo "== DATA1_IMAGE_SUITE=bookworm scripts/image"
mkdir "$scratch/bookworm"
for image in data1-lighttpd data1-fastcgi; do
	cmp "$scratch/first/build/image/$image.tar" "$scratch/second/build/image/$image.tar" ||
		fail "two builds of $image.tar differ"
	echo "ok: $image.tar: two builds, the same bytes"
done
# The package is built against this machine's C library, which Debian 12's root has only
# where this machine is Debian 12; a later release's build is refused, saying why.
if [[ $(. /etc/os-release && echo "$VERSION_CODENAME") == bookworm ]]; then
	(cd "$scratch/second" && DATA1_IMAGE_SUITE=bookworm scripts/image) >"$scratch/bookworm.log" 2>&1 ||
		fail "DATA1_IMAGE_SUITE=bookworm scripts/image:"$'\n'"$(cat "$scratch/bookworm.log")"
	cp "$scratch"/second/build/image/*.tar "$scratch/bookworm/"
else
	! (cd "$scratch/second" && DATA1_IMAGE_SUITE=bookworm scripts/image) >"$scratch/bookworm.log" 2>&1 ||
		fail "DATA1_IMAGE_SUITE=bookworm scripts/image made Debian 12's images on a later release"
	grep -q "data1 does not run in Debian 12's root" "$scratch/bookworm.log" ||
		fail "DATA1_IMAGE_SUITE=bookworm scripts/image failed without saying why:"$'\n'"$(cat "$scratch/bookworm.log")"
	echo "ok: DATA1_IMAGE_SUITE=bookworm on a later release: refused, saying why"
fi

# check_scannable ARCHIVE NUMBER: what a vulnerability scanner reads in the image is there:
# /etc/os-release names Debian NUMBER, and dpkg's status lists, as installed, every package
# whose files are in it (each /usr/share/doc/PACKAGE), data1 at its version among them.
check_scannable() {
	local name=${1##*/} image=$scratch/scan/$2-${1##*/} layer release listed
	mkdir -p "$image/root"
	tar -C "$image" -xf "$1"
	layer=$(find "$image/blobs" -type f -size +100k)
	tar -C "$image/root" -xzf "$layer"
	# /etc/os-release, or the file it links to within the image (../usr/lib/os-release).
	release=$image/root/etc/os-release
	[[ ! -L $release ]] || release=$image/root/etc/$(readlink "$release")
	[[ -f $release ]] || fail "$name: no /etc/os-release"
	# shellcheck disable=SC1090,SC2031 # the image's own, sourced in this same subshell
	release=$(. "$release" && echo "$ID $VERSION_ID")
	[[ $release == "debian $2" ]] || fail "$name: /etc/os-release says '$release', not debian $2"
	# shellcheck disable=SC2016 # dpkg-query's own fields
	dpkg-query --admindir="$image/root/var/lib/dpkg" -W -f '${Package} ${Version} ${db:Status-Abbrev}\n' \
		>"$image/packages" || fail "$name: dpkg-query cannot read its status"
	grep -qx "data1 $version ii " "$image/packages" || fail "$name: the status has no data1 $version installed"
	! grep -v ' ii $' "$image/packages" || fail "$name: those are not installed in its status"
	listed=$(find "$image/root/usr/share/doc" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
	diff <(cut -d ' ' -f 1 "$image/packages" | sort) - <<<"$listed" ||
		fail "$name: the packages in the status (<) and in /usr/share/doc (>) differ"
	echo "ok: $name: /etc/os-release says Debian $2, and the status lists its $(wc -l <"$image/packages") packages as installed"
}
for archive in "$scratch/first/build/image/"*.tar; do check_scannable "$archive" 13; done
for archive in "$scratch/bookworm/"*.tar; do
	if [[ -f $archive ]]; then check_scannable "$archive" 12; fi
done

for image in data1-lighttpd data1-fastcgi; do
	archive=$scratch/first/build/image/$image.tar

	loaded=$(pm load -i "$archive" 2>&1) || fail "podman load -i $image.tar:"$'\n'"$loaded"
	grep -qx "Loaded image: localhost/$image:$version" <<<"$loaded" ||
		fail "podman load -i $image.tar: $loaded"
	copied=localhost/$image:copied
	skopeo copy -q "oci-archive:$archive" \
		"containers-storage:[vfs@$store/root+$store/run]$copied" || fail "skopeo copy of $image.tar"
	[[ $(pm image inspect --format '{{.Id}}' "$copied") == \
		"$(pm image inspect --format '{{.Id}}' "localhost/$image:$version")" ]] ||
		fail "skopeo copy and podman load of $image.tar give two images"
	echo "ok: $image.tar: podman load -i and skopeo copy oci-archive: give the same image"

	# Every package's documents folder keeps its copyright file (or links to one that does).
	mkdir "$scratch/$image"
	tar -C "$scratch/$image" -xf "$archive"
	layer=$(find "$scratch/$image/blobs" -type f -size +100k)
	listing=$(tar -tzf "$layer")
	for package in libc6 data1; do
		grep -qx "./usr/share/doc/$package/copyright" <<<"$listing" ||
			fail "$image has no /usr/share/doc/$package/copyright"
	done
	while read -r folder; do
		grep -qx "$folder/copyright" <<<"$listing" ||
			tar -tvzf "$layer" "$folder" | grep -q '^l' || fail "$image: $folder has no copyright file"
	done < <(grep -E '^\./usr/share/doc/[^/]+/?$' <<<"$listing" | sed 's|/$||')
	echo "ok: $image.tar: every /usr/share/doc/PACKAGE holds its copyright file"
done

# What data1-fastcgi-pod.yaml's nginx:VERSION (a short name) stands for here: Debian 13's
# nginx as localhost/nginx:VERSION, which podman finds for the short name before asking a
# registry; its own nginx.conf includes conf.d/, as the nginx image's does.
nginx_ref=$(sed -n 's/^ *image: nginx:\([0-9.]*\)$/\1/p' "$source_dir/deploy/image/data1-fastcgi-pod.yaml")
[[ -n $nginx_ref ]] || fail "data1-fastcgi-pod.yaml names no nginx:VERSION image"
echo "== localhost/nginx:$nginx_ref, Debian 13's nginx, for data1-fastcgi-pod.yaml"
nginx_root=$scratch/nginx-root
mmdebstrap --variant=extract --include=usr-is-merged,base-files,nginx trixie "$nginx_root" \
	</dev/null >"$scratch/nginx-root.log" 2>&1 || fail "mmdebstrap nginx:"$'\n'"$(tail "$scratch/nginx-root.log")"
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'www-data:x:33:33:www-data:/var/www:/bin/sh' >"$nginx_root/etc/passwd"
printf '%s\n' 'root:x:0:' 'www-data:x:33:' >"$nginx_root/etc/group"
mkdir -p "$nginx_root/var/lib/nginx" "$nginx_root/var/log/nginx" "$nginx_root/run"
tar -C "$nginx_root" -cf "$scratch/nginx-layer.tar" .
(
	cd "$scratch"
	umoci init --layout nginx.oci && umoci new --image "nginx.oci:$nginx_ref" &&
		umoci config --image "nginx.oci:$nginx_ref" --config.entrypoint=/usr/sbin/nginx \
			--config.cmd=-g --config.cmd='daemon off; error_log stderr;' &&
		umoci raw add-layer --image "nginx.oci:$nginx_ref" nginx-layer.tar &&
		skopeo copy -q "oci:nginx.oci:$nginx_ref" \
			"containers-storage:[vfs@$store/root+$store/run]localhost/nginx:$nginx_ref"
) >"$scratch/nginx-image.log" 2>&1 || fail "the nginx image:"$'\n'"$(cat "$scratch/nginx-image.log")"

if [[ -f $scratch/bookworm/data1-lighttpd.tar ]]; then
	skopeo copy -q "oci-archive:$scratch/bookworm/data1-lighttpd.tar" \
		"containers-storage:[vfs@$store/root+$store/run]localhost/data1-lighttpd:bookworm" ||
		fail "skopeo copy of Debian 12's data1-lighttpd.tar"
fi

in_namespace unshare --net -- "$0" --in-namespace "$scratch" "$version" "$source_dir"
echo "PASS: both images, of Debian 13 (and 12 on a Debian 12 machine), build reproducibly, say their release and packages, and answer under podman, read-only, as non-root"
