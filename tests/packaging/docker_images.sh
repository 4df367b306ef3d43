#!/usr/bin/env bash
# The data1-lighttpd image under Debian's Docker (docker.io, and docker-compose): README's
# docker lines, each block after a <!-- docker commands --> line, run as written, in a tree
# whose images scripts/image built; after each, the server answers a GET, a 1 MiB POST and a
# chunked 1 MiB POST (which lighttpd keeps in its tmpfs) on port 8080, as www-data on a
# read-only root with no capability. dockerd runs in mount, PID and network namespaces of
# this test's own, with a tmpfs on /run for its socket and state and a data root in the
# test's folder, so that this machine's Docker, if any, is left alone.
#   docker_images.sh SOURCE_DIR
# Exits 77 (skipped) without root, private mounts, a network namespace, or where dockerd
# cannot start (saying what it said).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/response.sh"
source "$here/root.sh"
source "$here/source_tree.sh"

# check_http NAME CURL_OPTION...: a request to port 8080 gets 200 and the record.
check_http() {
	local name=$1
	shift
	curl -sS -o "$scratch/body" -D "$scratch/headers" "$@" "http://127.0.0.1:8080/data1" ||
		fail "$name: curl failed"
	head -n 1 "$scratch/headers" | grep -q '^HTTP/1.1 200 ' || fail "$name: $(head -n 1 "$scratch/headers")"
	cmp -s "$scratch/body" <(expected_body) || fail "$name: body $(od -c "$scratch/body" | head -n 3)"
	echo "ok: $name: 200 and the record"
}

# check_confined CONTAINER: it runs as www-data (33), on a read-only root, with no capability.
check_confined() {
	local pid uids settings
	pid=$(docker inspect --format '{{.State.Pid}}' "$1")
	uids=$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status")
	[[ $uids == "33 33 33 33" ]] || fail "$1 runs as uids $uids, expected 33"
	grep -q '^CapEff:[[:space:]]*0*$' "/proc/$pid/status" || fail "$1 has capabilities: $(grep '^Cap' "/proc/$pid/status")"
	settings=$(docker inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$1")
	[[ $settings == true ]] || fail "$1: the root is not read-only"
}

if [[ ${1:-} == --in-namespace ]]; then
	scratch=$2 tree=$3
	ip link set lo up
	mount -t tmpfs -o mode=0755 tmpfs /run
	# A bridge of its own, in this namespace; no iptables rules: nothing leaves it.
	dockerd --data-root "$scratch/docker" --iptables=false --ip-masq=false --storage-driver vfs \
		>"$scratch/dockerd.log" 2>&1 &
	for _ in $(seq 300); do
		docker version >/dev/null 2>&1 && break
		kill -0 $! 2>/dev/null || break
		sleep 0.1
	done
	if ! docker version >/dev/null 2>&1; then
		echo "skipped: dockerd does not start here: $(grep -E 'level=(fatal|error)' "$scratch/dockerd.log" | tail -n 1)"
		exit 77
	fi
	echo "== dockerd $(docker version --format '{{.Server.Version}}') in a namespace of this test's own"
	head -c 1048576 /dev/urandom >"$scratch/mebibyte"
	blocks=$(find "$scratch" -maxdepth 1 -name 'docker-commands-*.sh' | sort)
	for block in $blocks; do
		status=0
		(cd "$tree" && bash -euxo pipefail "$block") >"$block.log" 2>&1 || status=$?
		((status == 0)) || fail "README's docker commands ($block): status $status:"$'\n'"$(cat "$block.log")"
		grep -qF "$(expected_body | tail -n 1)" "$block.log" ||
			fail "README's docker commands ($block): no answer:"$'\n'"$(cat "$block.log")"
		echo "ok: README's docker block $(basename "$block" .sh) runs as written: $(wc -l <"$block") lines"
		container=$(docker ps --format '{{.Names}}' | head -n 1)
		[[ -n $container ]] || fail "no container running after $block"
		check_confined "$container"
		check_http "$container: GET"
		check_http "$container: a 1 MiB POST" --data-binary "@$scratch/mebibyte"
		check_http "$container: a chunked 1 MiB POST" -H 'Transfer-Encoding: chunked' \
			--data-binary "@$scratch/mebibyte"
		docker stop --time 2 "$container" >/dev/null
		status=$(docker inspect --format '{{.State.ExitCode}}' "$container")
		[[ $status == 0 ]] || fail "$container after SIGTERM: exit status $status (137: still running after 2 s)"
		echo "ok: $container: as uid 33, read-only, no capability; SIGTERM stopped it"
		docker ps -aq | xargs -r docker rm --force >/dev/null
	done
	exit 0
fi

source_dir=$1
root_and_namespaces_or_skip "running dockerd"
network_namespace_or_skip
# Debian's docker, whatever else is on PATH before it.
for tool in /usr/sbin/dockerd /usr/bin/docker /usr/bin/docker-compose skopeo umoci mmdebstrap curl ip; do
	command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test installs it)"
done

scratch=$(mktemp -d)
trap '[[ -n ${KEEP:-} ]] || rm -rf --one-file-system "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s /usr/bin/docker "$scratch/bin/docker"
export PATH=$scratch/bin:$PATH
SOURCE_DATE_EPOCH=$(source_date_epoch "$source_dir")
export SOURCE_DATE_EPOCH
copy_tree "$source_dir" "$scratch/tree"
echo "== scripts/image in a copy of the tree"
(cd "$scratch/tree" && scripts/image) >"$scratch/image.log" 2>&1 ||
	fail "scripts/image:"$'\n'"$(cat "$scratch/image.log")"
# README's docker blocks, one file each.
awk -v out="$scratch/docker-commands-" '
	/^<!-- docker commands -->$/ { n++; take = 1; next }
	take && /^```sh$/ { next }
	take && /^```$/ { take = 0; next }
	take { print > (out n ".sh") }' "$source_dir/README.md"
[[ -s $scratch/docker-commands-1.sh ]] || fail "README.md has no <!-- docker commands --> block"
in_namespace unshare --net -- "$0" --in-namespace "$scratch" "$scratch/tree"
echo "PASS: README's docker lines and compose.yaml run the image under Docker, read-only, as www-data, and it answers"
