#!/usr/bin/env bash
# Runs piuparts, the check Debian's archive makes of every package, on cpack's package in a
# minimal root of the release that mmdebstrap makes: install, remove, reinstall over the
# conffiles remove keeps, remove and purge, each maintainer script's exit status, what is
# left after purge, broken links, and adequate's review of the installed files. data1 is in
# no archive, so there is no version to upgrade from.
#   piuparts.sh PACKAGE [SUITE]
# PACKAGE is a build folder's CPackConfig.cmake to make the .deb with cpack, or a .deb.
# SUITE is the release's code name, bookworm (Debian 12) or trixie (Debian 13); by default
# this machine's. A package built on Debian 12 installs on 13 too, not the reverse.
# Exits 77 (skipped) when not root, or where what piuparts mounts cannot be kept private.
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/package.sh"
source "$here/root.sh"
package=$1 suite=${2:-$(machine_suite)}

root_and_namespaces_or_skip "piuparts, which chroots and mounts"
scratch=$(mktemp -d)
trap '[[ -n ${KEEP:-} ]] || rm -rf --one-file-system "$scratch"' EXIT
if [[ $package == *.deb ]]; then
	deb=$package
else
	deb=$(make_package "$package" "$scratch/packages")
fi

echo "== mmdebstrap --variant=minbase $suite ($scratch/base.tar.gz)"
if ! timeout 600 mmdebstrap --variant=minbase "$suite" "$scratch/base.tar.gz" \
	</dev/null >"$scratch/mmdebstrap.log" 2>&1; then
	tail -n 30 "$scratch/mmdebstrap.log" >&2
	fail "mmdebstrap could not make the $suite root"
fi

echo "== piuparts $(basename "$deb") in it"
log=$scratch/piuparts.log
# Debian 13's debconf keeps the folder it extracts templates into after every package apt
# installs (Debian's own hello too), which Debian 12's piuparts reports as left behind: that
# folder alone is ignored, not what it holds.
if ! in_namespace piuparts --distribution="$suite" --basetgz="$scratch/base.tar.gz" \
	--keep-sources-list --tmpdir="$scratch" --no-upgrade-test --install-remove-install \
	--pedantic-purge-test --fail-on-broken-symlinks --fail-if-inadequate \
	--ignore=/var/cache/debconf/tmp.ci/ "$deb" </dev/null >"$log" 2>&1; then
	# Each of piuparts' errors with the lines under it (a command's output, the files), or
	# the end of its log when it stopped without one.
	errors=$(awk '/^[0-9]+m[0-9.]+s / { error = / ERROR: / && !/ run ends\.$/ } error' "$log")
	if [[ -n $errors ]]; then echo "$errors" >&2; else tail -n 40 "$log" >&2; fi
	fail "piuparts of $(basename "$deb") on $suite failed (its log: $log, kept with KEEP=1)"
fi
grep -E ' INFO: PASS: ' "$log"
echo "PASS: piuparts of $(basename "$deb") in a minimal $suite root"
