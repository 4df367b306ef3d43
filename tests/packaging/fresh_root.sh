#!/usr/bin/env bash
# Does what an operator and an archive's CI do on a new Debian 12 or 13 machine: in a fresh
# root of the release with lighttpd, Apache and its mod_fcgid, nginx and fcgiwrap installed
# (debian_root.sh), the release's lintian reviews the package, and autopkgtest installs it
# and runs debian/tests on it with its chroot backend: the program's answer, each server's
# configuration enabled as README says and asked over HTTP, and remove, reinstall and purge
# with each of them enabled.
#   fresh_root.sh ROOT_TARBALL SOURCE_DIR PACKAGE
# PACKAGE is a build folder's CPackConfig.cmake to make the .deb with cpack, or a folder
# holding the source package's (source_package.sh), or a .deb.
# Exits 77 (skipped) when not root: chroot and mount need root, and so do the servers.
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/package.sh"
source "$here/root.sh"
tarball=$1 source_dir=$2 package=$3

root_and_namespaces_or_skip "running autopkgtest in a Debian root"
[[ -f $tarball ]] || fail "no root in $tarball (package.debian_root makes it)"

scratch=$(mktemp -d)
trap '[[ -n ${KEEP:-} ]] || rm -rf --one-file-system "$scratch"' EXIT
if [[ -d $package ]]; then
	deb=$(find "$package" -name 'data1_*.deb')
	[[ -f $deb ]] || fail "no single data1_*.deb in $package"
elif [[ $package == *.deb ]]; then
	deb=$package
else
	deb=$(make_package "$package" "$scratch/packages")
fi
# autopkgtest copies the source tree into the root: the contract test builds it. Build
# folders, git's and npm's would be copied for nothing.
mkdir "$scratch/source"
tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude=node_modules -cf - . |
	tar -C "$scratch/source" -xf -
root=$scratch/root
new_root "$tarball" "$root"
release=$(release_name "$root")

echo "== lintian --pedantic of $release on $(basename "$deb")"
cp "$deb" "$root/tmp/"
lint=$(with_root_mounts "$root" chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
	lintian --pedantic --fail-on error,warning,pedantic "/tmp/$(basename "$deb")" 2>&1) ||
	fail "lintian of $release:"$'\n'"$lint"
rm "$root/tmp/$(basename "$deb")"

echo "== autopkgtest $(basename "$deb") in a fresh $release root ($root)"
status=0
# The root's own /proc and this machine's /dev, for the servers.
with_root_mounts "$root" autopkgtest --no-built-binaries --output-dir "$scratch/out" "$deb" \
	"$scratch/source/" -- chroot "$root" >"$scratch/autopkgtest.log" 2>&1 || status=$?
if ((status != 0)); then
	cat "$scratch/autopkgtest.log" >&2
	tail -n 20 "$scratch"/out/*-stderr >&2 || true
	fail "autopkgtest exited $status (2: a test was skipped, 4: a test failed, 16: the root failed)"
fi
grep -E '^(answer|contract|servers|remove-purge) +PASS' "$scratch/autopkgtest.log"
echo "PASS: $(basename "$deb") in a fresh $release root: lintian --pedantic clean, autopkgtest passed"
