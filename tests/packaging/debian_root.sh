#!/usr/bin/env bash
# Makes the fresh Debian root that the package tests start from, as a tarball: the web
# servers and what the tests in debian/tests ask for, lintian (the release's own review of
# the package), systemd as its init (for the test that boots it) and the package lists (so
# that apt in it finds them without a download). Each test extracts a copy of its own, so
# that no test sees what another did.
#   debian_root.sh TARBALL [SUITE]
# SUITE is the release's code name, bookworm (Debian 12) or trixie (Debian 13); by default
# this machine's.
# Exits 77 (skipped) when not root: mmdebstrap needs root to make a root that chroot and
# systemd-nspawn can run.
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/root.sh"
tarball=$1 suite=${2:-$(machine_suite)}

if ((EUID != 0)); then
	echo "skipped: making a Debian root with mmdebstrap needs root"
	exit 77
fi
rm -f "$tarball"
# systemd-nspawn wants /etc/hosts and netbase's /etc/services in the root it boots.
echo "== mmdebstrap $suite with lighttpd, apache2 and its mod_fcgid, nginx, fcgiwrap, spawn-fcgi, lintian and systemd ($tarball)"
# shellcheck disable=SC2016  # $1 is the hook's own argument, the root, expanded by mmdebstrap's shell
if ! timeout 600 mmdebstrap --variant=apt --skip=cleanup/apt/lists \
	--include=systemd-sysv,netbase,curl,lighttpd,apache2,libapache2-mod-fcgid,nginx,fcgiwrap,spawn-fcgi,lintian \
	--customize-hook='printf "127.0.0.1 localhost\n::1 localhost\n" >"$1/etc/hosts"' \
	"$suite" "$tarball" </dev/null >"$tarball.log" 2>&1
then
	tail -n 30 "$tarball.log" >&2
	rm -f "$tarball"
	fail "mmdebstrap could not make the root"
fi
echo "PASS: $(du -h "$tarball" | cut -f1) $suite root in $tarball"
