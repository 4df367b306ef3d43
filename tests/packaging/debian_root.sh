#!/usr/bin/env bash
# Makes the fresh Debian 12 root that the package tests start from, as a tarball: the web
# servers and what the tests in debian/tests ask for, systemd as its init (for the test
# that boots it) and the package lists (so that apt in it finds them without a download).
# Each test extracts a copy of its own, so that no test sees what another did.
#   debian_root.sh TARBALL
# Exits 77 (skipped) when not root: mmdebstrap needs root to make a root that chroot and
# systemd-nspawn can run.
set -euo pipefail
source "$(dirname "$0")/response.sh"
tarball=$1

if ((EUID != 0)); then
	echo "skipped: making a Debian root with mmdebstrap needs root"
	exit 77
fi
rm -f "$tarball"
# systemd-nspawn wants /etc/hosts and netbase's /etc/services in the root it boots.
echo "== mmdebstrap bookworm with lighttpd, apache2 and its mod_fcgid, nginx, fcgiwrap, spawn-fcgi and systemd ($tarball)"
# shellcheck disable=SC2016  # $1 is the hook's own argument, the root, expanded by mmdebstrap's shell
if ! timeout 600 mmdebstrap --variant=apt --skip=cleanup/apt/lists \
	--include=systemd-sysv,netbase,curl,lighttpd,apache2,libapache2-mod-fcgid,nginx,fcgiwrap,spawn-fcgi \
	--customize-hook='printf "127.0.0.1 localhost\n::1 localhost\n" >"$1/etc/hosts"' \
	bookworm "$tarball" </dev/null >"$tarball.log" 2>&1
then
	tail -n 30 "$tarball.log" >&2
	rm -f "$tarball"
	fail "mmdebstrap could not make the root"
fi
echo "PASS: $(du -h "$tarball" | cut -f1) root in $tarball"
