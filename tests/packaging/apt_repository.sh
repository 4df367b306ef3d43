#!/usr/bin/env bash
# What a fleet does with the apt repository scripts/publish-apt writes, which serves Debian 12
# (dists/bookworm) and 13 (dists/trixie) from one pool, each release its own architectures:
# in a fresh root of each release (Debian 12's from debian_root.sh, Debian 13's made here)
# whose only source is that repository, served over HTTP on the loopback of a network
# namespace of this test's own, apt refuses it without the right key and when an index was
# edited; with the keyring it updates without a warning, installs data1, upgrades it once a
# higher version is published into the same folder, replaces it with data1-static, and
# installs the arm64 build on a root that adds that architecture. Each installed program
# gives the expected bytes. The static builds for two other architectures are enough here: arm64,
# which both releases have, and mipsel, which Debian 13 has not.
#   apt_repository.sh ROOT_TARBALL SOURCE_DIR
# Exits 77 (skipped) without root, private mounts or a network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/response.sh"
source "$here/root.sh"
source "$here/source_tree.sh"
port=8080

# apt_update ROOT: apt-get update in the root from nothing it had fetched before; its
# output is in $scratch/update.log.
apt_update() {
	rm -rf "$1/var/lib/apt/lists"
	mkdir -p "$1/var/lib/apt/lists/partial"
	chroot "$1" apt-get -q update >"$scratch/update.log" 2>&1
}

# apt_update_clean ROOT: apt_update succeeds and says no warning (W:), no notice (N:).
apt_update_clean() {
	apt_update "$1" || fail "apt-get update:"$'\n'"$(cat "$scratch/update.log")"
	! grep -E '^(W|N):' "$scratch/update.log" ||
		fail "apt-get update warned:"$'\n'"$(cat "$scratch/update.log")"
}

# check_installed ROOT PACKAGE VERSION: PACKAGE is installed at VERSION, and the program
# it put in the root answers.
check_installed() {
	local installed status=0
	# shellcheck disable=SC2016 # dpkg-query's own fields
	installed=$(chroot "$1" dpkg-query -W -f '${Package} ${Version} ${db:Status-Abbrev}' "$2" 2>&1) || true
	[[ $installed == "$2 $3 ii " ]] || fail "expected $2 $3 installed, dpkg says: $installed"
	chroot "$1" /usr/lib/cgi-bin/data1 </dev/null >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
	check_run "$scratch/stdout" "$scratch/stderr" "$status"
}

# on_release ROOT CODENAME NUMBER SUITE: what a machine of that release does with the
# repository, served by the caller (serve).
on_release() {
	local root=$1 codename=$2 number=$3 suite=$4 row name folder key expected status state arch
	echo "== Debian $number ($codename): a fresh root whose only apt source is the repository"
	# What apt must refuse: the case, the repository served, the keyring at Signed-By's path
	# (- for none), and what apt says (Debian 12's through gpgv, Debian 13's through sqv).
	local cases=(
		"no keyring|repository|-|NO_PUBKEY|Failed to parse keyring"
		"another key's keyring|repository|$scratch/other-keyring.gpg|NO_PUBKEY|Missing key"
		"an edited InRelease|edited-inrelease|$scratch/repository/data1-archive-keyring.gpg|BADSIG|Message has been manipulated"
		"an edited Packages|edited-packages|$scratch/repository/data1-archive-keyring.gpg|Hash Sum mismatch|unexpected size")
	local keyring=$root/etc/apt/keyrings/data1-archive-keyring.gpg
	for row in "${cases[@]}"; do
		IFS='|' read -r name folder key expected <<<"$row"
		serve "$scratch/$folder"
		rm -f "$keyring"
		[[ $key == - ]] || cp "$key" "$keyring"
		status=0
		apt_update "$root" || status=$?
		((status != 0)) || fail "$name: apt-get update succeeded:"$'\n'"$(cat "$scratch/update.log")"
		grep -Eq "$expected" "$scratch/update.log" ||
			fail "$name: apt-get update failed without '$expected':"$'\n'"$(cat "$scratch/update.log")"
		chroot "$root" apt-cache show data1 >/dev/null 2>&1 && fail "$name: apt knows data1 all the same"
		echo "ok: $name: refused ($(grep -Eo "$expected" "$scratch/update.log" | head -n 1))"
	done

	cp "$scratch/repository/data1-archive-keyring.gpg" "$keyring"
	serve "$scratch/repository-first"
	apt_update_clean "$root"
	chroot "$root" apt-get -q install -y data1 >"$scratch/apt.log" 2>&1 ||
		fail "apt-get install data1:"$'\n'"$(cat "$scratch/apt.log")"
	check_installed "$root" data1 "$version"
	echo "ok: apt-get update says no warning; apt-get install data1 from the repository with its keyring: $version, and it answers"

	serve "$scratch/repository"
	apt_update_clean "$root"
	chroot "$root" apt-get -q upgrade -y >"$scratch/apt.log" 2>&1 ||
		fail "apt-get upgrade:"$'\n'"$(cat "$scratch/apt.log")"
	check_installed "$root" data1 "$higher"
	echo "ok: $higher published into the same folder: apt-get upgrade takes it"

	chroot "$root" apt-get -q install -y data1-static >"$scratch/apt.log" 2>&1 ||
		fail "apt-get install data1-static:"$'\n'"$(cat "$scratch/apt.log")"
	check_installed "$root" data1-static "$higher"
	# Removed, its conffiles kept (rc), as apt does for a package that another replaces.
	state=$(chroot "$root" dpkg-query -W -f "\${db:Status-Abbrev}" data1 2>/dev/null || true)
	[[ $state != i* ]] || fail "data1 is still installed ($state) beside data1-static"
	echo "ok: apt-get install data1-static replaces data1"

	chroot "$root" dpkg --add-architecture arm64
	apt_update_clean "$root"
	chroot "$root" apt-get -q install -y data1-static:arm64 >"$scratch/apt.log" 2>&1 ||
		fail "apt-get install data1-static:arm64:"$'\n'"$(cat "$scratch/apt.log")"
	arch=$(chroot "$root" dpkg-query -W -f "\${Architecture}" data1-static)
	[[ $arch == arm64 ]] || fail "data1-static:arm64 asked for, $arch installed"
	status=0
	qemu-aarch64-static "$root/usr/lib/cgi-bin/data1" </dev/null >"$scratch/stdout" \
		2>"$scratch/stderr" || status=$?
	check_run "$scratch/stdout" "$scratch/stderr" "$status"
	echo "ok: data1-static:arm64 on a root that adds arm64, and it answers under qemu"

	# The suite's name, as Debian's, reads the same indexes as the codename.
	sed -i "s/^Suites: $codename\$/Suites: $suite/" "$root/etc/apt/sources.list.d/data1.sources"
	apt_update_clean "$root"
	chroot "$root" apt-cache show "data1=$higher" >/dev/null || fail "Suites: $suite lists no data1 $higher"
	echo "ok: Suites: $suite reads the same repository"
}

# The steps that need the server: run in mount, PID and network namespaces of their own,
# with the root's /proc and /dev mounted, so the server and the root's apt see only this
# loopback and end with the test.
if [[ ${1:-} == --in-namespace ]]; then
	scratch=$2
	releases=("bookworm 12 oldstable" "trixie 13 stable")
	ip link set lo up
	python3 -m http.server --bind 127.0.0.1 --directory "$scratch/served" "$port" \
		>"$scratch/http.log" 2>&1 &
	for _ in $(seq 100); do
		curl -fsS -o /dev/null "http://127.0.0.1:$port/data1-archive-keyring.gpg" 2>/dev/null && break
		sleep 0.1
	done
	echo "== the repository served on http://127.0.0.1:$port/, the root's only apt source"

	# serve FOLDER: what the server hands out from now on.
	serve() { ln -sfn "$1" "$scratch/served"; }
	for release in "${releases[@]}"; do
		read -r codename number suite <<<"$release"
		on_release "$scratch/root-$codename" "$codename" "$number" "$suite"
	done
	exit 0
fi

tarball=$1 source_dir=$2
root_and_namespaces_or_skip "installing from an apt repository in a Debian root"
network_namespace_or_skip
[[ -f $tarball ]] || fail "no root in $tarball (package.debian_root makes it)"
for tool in gpg gpg-agent apt-ftparchive python3 curl ip qemu-aarch64-static; do
	command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test installs it)"
done

scratch=$(mktemp -d)
trap '[[ -n ${KEEP:-} ]] || rm -rf --one-file-system "$scratch"' EXIT
# Every package built here is dated as this commit is, so a rebuild gives the same bytes.
SOURCE_DATE_EPOCH=$(source_date_epoch "$source_dir")
export SOURCE_DATE_EPOCH

# Two source trees, this one and one a version higher, each building in its own build/.
copy_tree "$source_dir" "$scratch/first"
copy_tree "$source_dir" "$scratch/higher"
version=$(sed -n 's/^\tVERSION \([0-9.]*\)$/\1/p' "$source_dir/CMakeLists.txt")
[[ $version =~ ^([0-9]+\.[0-9]+)\.([0-9]+)$ ]] || fail "no project VERSION in CMakeLists.txt: '$version'"
higher=${BASH_REMATCH[1]}.$((BASH_REMATCH[2] + 1))
sed -i "s/^\tVERSION $version\$/\tVERSION $higher/" "$scratch/higher/CMakeLists.txt"
{
	printf 'data1 (%s) unstable; urgency=medium\n\n  * The next release.\n\n' "$higher"
	printf ' -- data1 maintainers <data1@example.org>  %s\n\n' "$(date -R -d "@$SOURCE_DATE_EPOCH")"
	cat "$source_dir/debian/changelog"
} >"$scratch/higher/debian/changelog"

# The archive's key and another one, each in a gpg home of its own.
new_key() {
	mkdir -m 0700 "$1"
	GNUPGHOME=$1 gpg --batch --passphrase '' --quick-gen-key "$2" ed25519 sign never 2>/dev/null
	GNUPGHOME=$1 gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '/^fpr/ { print $10; exit }'
}
key=$(new_key "$scratch/gnupg" "data1 archive <archive@example.org>")
other=$(new_key "$scratch/other-gnupg" "another archive <other@example.org>")
GNUPGHOME=$scratch/other-gnupg gpg --batch --export "$other" >"$scratch/other-keyring.gpg"

repo=$scratch/repository
status=0
env -u DATA1_SIGNING_KEY "$scratch/first/scripts/publish-apt" "$repo" arm64 \
	>"$scratch/publish.log" 2>&1 || status=$?
if ((status != 1)) || ! grep -q 'set DATA1_SIGNING_KEY' "$scratch/publish.log"; then
	fail "publish-apt without a key: status $status:"$'\n'"$(cat "$scratch/publish.log")"
fi
[[ ! -e $repo ]] || fail "publish-apt without a key wrote $repo"
echo "ok: publish-apt without a key stops: $(cat "$scratch/publish.log")"

# publish TREE: publish-apt from that tree into the repository, with the archive's key: arm64,
# which both releases have, and mipsel, which Debian 13 has not.
publish() {
	GNUPGHOME=$scratch/gnupg DATA1_SIGNING_KEY=$key "$1/scripts/publish-apt" "$repo" arm64 mipsel \
		>"$scratch/publish.log" 2>&1
}
echo "== publish-apt $version (this machine's data1 and data1-static, data1-static for arm64 and mipsel)"
publish "$scratch/first" || fail "publish-apt:"$'\n'"$(cat "$scratch/publish.log")"
grep 'publish-apt: \[' "$scratch/publish.log"
for codename in bookworm trixie; do
	gpgv --keyring "$repo/data1-archive-keyring.gpg" "$repo/dists/$codename/InRelease" 2>/dev/null ||
		fail "dists/$codename/InRelease does not verify with the repository's keyring"
done
# Each release's index lists the architectures Debian has for it.
for row in "bookworm|amd64 arm64 mipsel" "trixie|amd64 arm64"; do
	IFS='|' read -r codename archs <<<"$row"
	listed=$(sed -n 's/^Architectures: //p' "$repo/dists/$codename/Release")
	[[ $listed == "$archs" ]] || fail "dists/$codename/Release: Architectures: $listed, expected $archs"
	indexed=$(find "$repo/dists/$codename/main" -name Packages -printf '%h\n' | sed 's|.*/binary-||' |
		sort | paste -sd ' ')
	[[ $indexed == "$archs" ]] || fail "dists/$codename has the indexes of $indexed, expected $archs"
done
echo "ok: dists/bookworm and dists/trixie from one pool, each signed, each for its release's architectures"
cp -a "$repo" "$scratch/repository-first"

# The same version again with other bytes (an edited README goes into the package) is refused.
echo "A line that was not there." >>"$scratch/first/README.md"
status=0
publish "$scratch/first" || status=$?
if ((status != 1)) || ! grep -q 'already published with other bytes' "$scratch/publish.log"; then
	fail "publish-apt of $version with other bytes: status $status:"$'\n'"$(cat "$scratch/publish.log")"
fi
diff -r "$scratch/repository-first" "$repo" >/dev/null || fail "the refused publish changed the repository"
echo "ok: $version again with other bytes is refused and changes nothing"

echo "== publish-apt $higher into the same folder"
publish "$scratch/higher" || fail "publish-apt:"$'\n'"$(cat "$scratch/publish.log")"
for codename in bookworm trixie; do
	for deb in "data1_${version}_amd64" "data1_${higher}_amd64" "data1-static_${higher}_arm64"; do
		grep -q "^Filename: pool/main/d/.*/${deb}.deb\$" "$repo/dists/$codename"/main/binary-*/Packages ||
			fail "dists/$codename's indexes do not list $deb.deb"
	done
done

# The edited copies, of each release: a field of InRelease's signed text, one digit of a
# Version in Packages.
cp -a "$repo" "$scratch/edited-inrelease"
cp -a "$repo" "$scratch/edited-packages"
for codename in bookworm trixie; do
	sed -i 's/^Label: data1$/Label: data2/' "$scratch/edited-inrelease/dists/$codename/InRelease"
	cmp -s "$repo/dists/$codename/InRelease" "$scratch/edited-inrelease/dists/$codename/InRelease" &&
		fail "dists/$codename/InRelease has no Label line to edit"
	index=$scratch/edited-packages/dists/$codename/main/binary-amd64
	sed -i "0,/^Version: $version\$/s//Version: ${version%.*}.9/" "$index/Packages"
	cmp -s "$repo/dists/$codename/main/binary-amd64/Packages" "$index/Packages" &&
		fail "dists/$codename's Packages has no Version: $version to edit"
	rm "$index/Packages.gz" "$index/Packages.xz"
	gzip -9nk "$index/Packages"
	xz -k "$index/Packages"
done

# A fresh root of each release, its only source the repository: Debian 12's from
# debian_root.sh, Debian 13's made here.
new_root "$tarball" "$scratch/root-bookworm"
echo "== mmdebstrap trixie (log $scratch/trixie.log)"
timeout 600 mmdebstrap --variant=apt trixie "$scratch/root-trixie" </dev/null >"$scratch/trixie.log" 2>&1 ||
	fail "mmdebstrap trixie:"$'\n'"$(tail -n 30 "$scratch/trixie.log")"
printf '#!/bin/sh\nexit 101\n' >"$scratch/root-trixie/usr/sbin/policy-rc.d"
chmod 0755 "$scratch/root-trixie/usr/sbin/policy-rc.d"
for codename in bookworm trixie; do
	root=$scratch/root-$codename
	rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
	mkdir -p "$root/etc/apt/keyrings"
	cat >"$root/etc/apt/sources.list.d/data1.sources" <<EOF
Types: deb
URIs: http://127.0.0.1:$port/
Suites: $codename
Components: main
Signed-By: /etc/apt/keyrings/data1-archive-keyring.gpg
EOF
done
export version higher
# Each root's own /proc and this machine's /dev, for what runs chrooted there.
# shellcheck disable=SC2016 # expanded by the shell inside the namespace
in_namespace sh -c 'for root in "$1" "$2"; do
		mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" || exit 1
	done && shift 2 && exec "$@"' sh "$scratch/root-bookworm" "$scratch/root-trixie" \
	unshare --net -- "$0" --in-namespace "$scratch"
echo "PASS: on Debian 12 and 13 the signed repository installs, upgrades and replaces data1, and apt refuses it unsigned or edited"
