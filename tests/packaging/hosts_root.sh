#!/usr/bin/env bash
# Makes a fresh root of another Debian release, as a folder, with the web servers and
# clients the host and load tests start (scripts/test's require lines for them), so that
# those tests run against that release's servers on this machine too (in_root.sh).
#   hosts_root.sh FOLDER SUITE
# Exits 77 (skipped) when not root: mmdebstrap needs root to make a root that chroot can run.
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/root.sh"
folder=$1 suite=$2

if ((EUID != 0)); then
	echo "skipped: making a Debian root with mmdebstrap needs root"
	exit 77
fi
rm -rf --one-file-system "$folder"
# The servers of the host tests (Tomcat's CGIServlet runs on the release's default Java),
# the clients, and what the system-call filter's test asks: systemd-analyze, libseccomp
# and cgi-fcgi.
packages=python3,curl,wrk,lighttpd,apache2,libapache2-mod-fcgid,nginx,fcgiwrap,tomcat10-common
packages+=,default-jre-headless,ruby,ruby-webrick,civetweb,uwsgi-core,openbsd-inetd,caddy
packages+=,util-linux,systemd,libseccomp2,libfcgi-bin
echo "== mmdebstrap $suite with $packages ($folder)"
# No service starts while the packages install: the root shares this machine's network.
# shellcheck disable=SC2016  # $1 is the hook's own argument, the root, expanded by mmdebstrap's shell
if ! timeout 900 mmdebstrap --variant=apt --skip=cleanup/apt/lists --include="$packages" \
	--essential-hook='printf "#!/bin/sh\nexit 101\n" >"$1/usr/sbin/policy-rc.d" && chmod 0755 "$1/usr/sbin/policy-rc.d"' \
	--customize-hook='printf "127.0.0.1 localhost\n::1 localhost\n" >"$1/etc/hosts"' \
	"$suite" "$folder" </dev/null >"$folder.log" 2>&1
then
	tail -n 30 "$folder.log" >&2
	rm -rf --one-file-system "$folder"
	fail "mmdebstrap could not make the root"
fi
# shellcheck disable=SC2016  # dpkg-query's own format
echo "PASS: $(du -sh "$folder" | cut -f1) root of $(release_name "$folder") in $folder, with" \
	"$(chroot "$folder" dpkg-query -W -f '${Package} ${Version}, ' lighttpd nginx apache2 caddy civetweb uwsgi-core tomcat10-common ruby-webrick)"
