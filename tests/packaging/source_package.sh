#!/usr/bin/env bash
# Builds the source package (debian/) as the archive's build daemons do: dpkg-source makes
# the .dsc from the source tree, and in a clean root of a Debian release with build-essential
# alone apt-get installs its Build-Depends and dpkg-buildpackage (that release's debhelper)
# builds it from the .dsc, running the contract tests. A first build with the nocheck
# profile, before any test tool is installed, runs none and needs none. The release's
# lintian, Debian's own review, then reads the .changes in that root with its pedantic tags
# on, and finds nothing wrong.
#   source_package.sh SOURCE_DIR OUT_DIR [SUITE]
# SUITE is the release's code name, bookworm (Debian 12) or trixie (Debian 13); by default
# this machine's.
# OUT_DIR receives the .changes and what it lists, for the tests that install the .deb.
# Exits 77 (skipped) when not root: mmdebstrap and chroot need root.
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/root.sh"
source_dir=$1 out=$2 suite=${3:-$(machine_suite)}

root_and_namespaces_or_skip "building in a Debian root made by mmdebstrap"
scratch=$(mktemp -d)
trap 'rm -rf --one-file-system "$scratch"' EXIT
rm -rf "$out"
mkdir -p "$out"

# The tree as git has it, with the files not yet committed, and none of what it ignores
# (build folders); a tree that is no git checkout is taken whole, less build/.
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
tree=$scratch/data1-$version
mkdir "$tree"
if git -c safe.directory="$source_dir" -C "$source_dir" rev-parse 2>/dev/null; then
	git -c safe.directory="$source_dir" -C "$source_dir" ls-files -z --cached --others --exclude-standard |
		(cd "$source_dir" && tar --null --no-recursion --ignore-failed-read -T - -cf -) | tar -C "$tree" -xf -
else
	tar -C "$source_dir" --exclude=./build -cf - . | tar -C "$tree" -xf -
fi
(cd "$scratch" && dpkg-source -b "data1-$version") >"$scratch/dpkg-source.log" 2>&1 ||
	{ cat "$scratch/dpkg-source.log" >&2; fail "dpkg-source could not make the source package"; }

root=$scratch/root
echo "== mmdebstrap $suite with build-essential ($root)"
timeout 600 mmdebstrap --variant=buildd --skip=cleanup/apt/lists "$suite" "$root" \
	</dev/null >"$scratch/mmdebstrap.log" 2>&1 ||
	{ tail -n 30 "$scratch/mmdebstrap.log" >&2; fail "mmdebstrap could not make the root"; }
release=$(release_name "$root")
echo "   $release, with $(chroot "$root" dpkg-query -W dpkg-dev | tr '\t' ' ')"
mkdir -p "$root/build/nocheck"
cp "$scratch"/data1_"$version".dsc "$scratch"/data1_"$version".tar.* "$root/build/"
cp "$scratch"/data1_"$version".dsc "$scratch"/data1_"$version".tar.* "$root/build/nocheck/"

# in_build_root SCRIPT LOG: SCRIPT run by sh in /build of the root, in namespaces of its own.
in_build_root() {
	with_root_mounts "$root" chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
		LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive HOME=/build sh -ec "cd /build && $1" \
		</dev/null >"$2" 2>&1 || { tail -n 60 "$2" >&2; return 1; }
}
apt_get='apt-get -y -q -o Dpkg::Use-Pty=0 -o APT::Install-Recommends=false'
dsc=data1_$version.dsc

echo "== nocheck: the Build-Depends without the test tools, and a build that tests nothing"
in_build_root "$apt_get build-dep -P nocheck ./$dsc && cd nocheck && dpkg-source -x $dsc src &&
	cd src && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -Pnocheck" "$scratch/nocheck.log" ||
	fail "the nocheck build failed"
for tool in libgtest-dev valgrind libfcgi-bin nlohmann-json3-dev; do
	[[ ! -e $root/var/lib/dpkg/info/$tool.list ]] || fail "the nocheck build had $tool installed"
done
! grep -E '^(Test project|[0-9]+% tests passed)' "$scratch/nocheck.log" ||
	fail "the nocheck build ran the tests"

echo "== every Build-Depends, and a build that runs the contract tests"
in_build_root "$apt_get build-dep ./$dsc && dpkg-source -x $dsc data1-$version &&
	cd data1-$version && dpkg-query -W -f '\${Package} \${Version}\n' debhelper &&
	dpkg-buildpackage -us -uc" "$scratch/build.log" || fail "the build failed"
grep '^debhelper ' "$scratch/build.log" | sed 's/^/   /' 
grep -E '^100% tests passed, 0 tests failed out of [1-9]' "$scratch/build.log" ||
	fail "the build ran no tests, or not all passed:"$'\n'"$(grep -A20 'Test project' "$scratch/build.log")"

cp "$root"/build/*.changes "$root"/build/*.buildinfo "$root"/build/*.dsc "$root"/build/*.tar.* \
	"$root"/build/*.deb "$out/"
changes=$(cd "$root/build" && echo *.changes)
echo "== lintian --pedantic of $release on $changes"
in_build_root "$apt_get install lintian" "$scratch/lintian-install.log" || fail "could not install lintian"
# in_build_root shows the log only when the command fails; lintian's findings are its output.
status=0
in_build_root "lintian --pedantic --fail-on error,warning,pedantic $changes" "$scratch/lintian.log" ||
	status=$?
((status == 0)) || fail "lintian --pedantic of $release on $changes"
echo "PASS: $changes built from its .dsc in a clean $release root, with and without its tests; its lintian --pedantic clean"
