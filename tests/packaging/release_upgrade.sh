#!/usr/bin/env bash
# Does what an operator does to a Debian 12 machine that serves data1 when Debian 13 comes:
# in a copy of the fresh Debian 12 root (debian_root.sh) the package is installed and
# lighttpd's data1-fastcgi, Apache's data1 (CGI) and nginx's FastCGI snippet with
# data1.socket are enabled as README says, lighttpd and Apache on ports of their own; then
# the sources name trixie and `apt-get full-upgrade` runs, keeping every changed conffile.
# Afterwards: data1 still installed, every file still enabled, its conffiles as the package
# shipped them, the socket unit where the package put it, each server's own check of its
# configuration passing; booted with systemd-nspawn, each server starts and answers /data1,
# nginx through data1.socket; and each answers again without systemd, as debian/tests
# start them.
#   release_upgrade.sh ROOT_TARBALL CPACK_CONFIG SOURCE_DIR
# Exits 77 (skipped), with the reason, when not root or without private mounts; and, after
# every other check has passed, where this machine cannot run a container, or the container
# can make no user namespace, which data1.service needs.
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/package.sh"
source "$here/root.sh"
source "$here/boot.sh"
tarball=$1 config=$2 source_dir=$3

root_and_namespaces_or_skip "upgrading a Debian root"
[[ -f $tarball ]] || fail "no root in $tarball (package.debian_root makes it)"

scratch=$(mktemp -d)
root=$scratch/root
trap 'stop_boot; [[ -n ${KEEP:-} ]] || rm -rf --one-file-system "$scratch"' EXIT
deb=$(make_package "$config" "$scratch/packages")
# data1, or data1-static for the static build.
package=$(dpkg-deb -f "$deb" Package)
new_root "$tarball" "$root"
cp "$deb" "$root/root/data1.deb"
# debian/tests' helpers start the servers and check their answers in the root, chrooted
# and booted alike; they find the tests' fixture in the source tree's layout.
mkdir -p "$root/root/data1-source/debian" "$root/root/data1-source/tests"
cp -R "$source_dir/debian/tests" "$root/root/data1-source/debian/"
cp "$source_dir/tests/cgi-response" "$root/root/data1-source/tests/"

# in_root SCRIPT [ARG...]: runs the bash SCRIPT chrooted in the root, as root there, with
# debian/tests' helpers (which fail on the first fault) and its own /proc and /dev.
in_root() {
	# shellcheck disable=SC2016  # expanded by the root's shell
	with_root_mounts "$root" chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
		LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive package="$package" \
		bash -c 'source /root/data1-source/debian/tests/lib.sh && eval "$1"' bash "$@" </dev/null
}
# versions: what the test saw, for README.
versions() {
	# shellcheck disable=SC2016  # expanded by the root's shell
	in_root 'echo "   Debian $(cat /etc/debian_version):" $(dpkg-query -W -f "\${Package} \${Version}\n" \
		"$package" lighttpd apache2 nginx systemd | sed -z "s/\n/, /g; s/, \$//")'
}
# Each server's own check of its configuration, as README has the operator run it.
# shellcheck disable=SC2016  # expanded by the root's shell
configuration_checks='
	lighttpd -tt -f /etc/lighttpd/lighttpd.conf || fail "lighttpd -tt failed"
	apache2ctl configtest 2>/dev/null || fail "apache2ctl configtest failed: $(apache2ctl configtest 2>&1)"
	nginx -t -q || fail "nginx -t failed"'
apt_get='apt-get -y -q -o Dpkg::Use-Pty=0 -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold'

echo "== Debian 12: apt install ./data1.deb; lighttpd's data1-fastcgi, Apache's data1 and nginx's snippet with data1.socket enabled"
in_root "$apt_get install /root/data1.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log >&2; fail 'apt-get install'; }"'
	lighty-enable-mod data1-fastcgi >/dev/null
	a2enmod -q cgid headers >/dev/null
	a2disconf -q serve-cgi-bin >/dev/null
	a2enconf -q data1 >/dev/null
	systemctl enable --quiet data1.socket
	nginx_include data1-fastcgi.conf
	# The three servers side by side, lighttpd and Apache off port 80: the operator'\''s
	# edits of the servers'\'' conffiles, which the upgrade keeps.
	sed -i "s/^server.port .*/server.port = 8080/" /etc/lighttpd/lighttpd.conf
	sed -i "s/^Listen .*/Listen 8081/" /etc/apache2/ports.conf'"$configuration_checks"
versions

echo "== sources to trixie, apt-get update, apt-get full-upgrade (noninteractive, changed conffiles kept)"
start=$(date +%s)
# shellcheck disable=SC2016  # expanded by the root's shell
in_root 'sed -i "s/\<bookworm\>/trixie/g" /etc/apt/sources.list
	grep -q trixie /etc/apt/sources.list || fail "the sources name no trixie: $(cat /etc/apt/sources.list)"
	{ apt-get -q update && '"$apt_get"' full-upgrade; } >/root/upgrade.log 2>&1 ||
		{ tail -n 40 /root/upgrade.log >&2; fail "the upgrade failed"; }
	. /etc/os-release
	[ "$VERSION_ID" = 13 ] || fail "after the upgrade the root is $PRETTY_NAME"
	audit=$(dpkg --audit)
	[ -z "$audit" ] || fail "packages left unconfigured: $audit"'
echo "   in $(($(date +%s) - start)) s"
versions

echo "== after the upgrade: installed, enabled, unedited, in place, each configuration checked"
# shellcheck disable=SC2016  # expanded by the root's shell
in_root '[ "$(dpkg-query -W -f "\${db:Status-Abbrev}" "$package")" = "ii " ] ||
		fail "$package is $(dpkg-query -W -f "\${db:Status-Abbrev}" "$package") after the upgrade"
	# what                   the check that it is still enabled
	while read -r what check; do
		eval "$check" </dev/null || fail "after the upgrade $what is no longer enabled ($check)"
	done <<-"EOF"
		lighttpd-data1-fastcgi   [ -e /etc/lighttpd/conf-enabled/50-data1-fastcgi.conf ]
		apache2-data1            a2query -q -c data1
		apache2-cgid             a2query -q -m cgid
		apache2-headers          a2query -q -m headers
		nginx-snippet            grep -q "include snippets/data1-fastcgi.conf;" /etc/nginx/sites-enabled/default
		nginx-upstream           grep -q "include /etc/nginx/conf.d/\*.conf;" /etc/nginx/nginx.conf
	EOF
	! a2query -q -c serve-cgi-bin || fail "the upgrade enabled serve-cgi-bin again"
	grep -q "^server.port = 8080" /etc/lighttpd/lighttpd.conf && grep -q "^Listen 8081" /etc/apache2/ports.conf ||
		fail "the upgrade did not keep the changed ports of lighttpd and Apache"
	# Every conffile as the package shipped it, by the sums dpkg keeps.
	conffiles=$(dpkg-query -W -f "\${Conffiles}\n" "$package" | sed "/^$/d")
	[ -n "$conffiles" ] || fail "dpkg names no conffile of $package"
	while read -r file sum _; do
		[ -f "$file" ] || fail "the upgrade removed $file"
		[ "$(md5sum <"$file" | cut -d " " -f 1)" = "$sum" ] || fail "the upgrade changed $file"
	done <<<"$conffiles"
	echo "   $(wc -l <<<"$conffiles") conffiles unedited"
	# Wherever the package puts its units.
	socket=$(dpkg -L "$package" | grep "/systemd/system/data1\.socket$") || fail "dpkg -L $package lists no data1.socket"
	[ -f "$socket" ] || fail "$socket is gone"
	[ "$(systemctl is-enabled data1.socket)" = enabled ] || fail "data1.socket is $(systemctl is-enabled data1.socket)"
	echo "   $socket in place and enabled"'"$configuration_checks"

skipped=
if ! why=$(can_boot_or_why "$root"); then
	skipped="this machine cannot run a container, so the upgraded root was not booted: $why"
else
	echo "== booted: each server started by systemd answers /data1, nginx through data1.socket"
	boot "$root" "$scratch/boot.log"
	for unit in lighttpd.service apache2.service nginx.service data1.socket; do
		state=$(inside systemctl is-active "$unit" || true)
		[[ $state == active ]] ||
			fail "after the upgrade $unit is $state at boot: $(inside systemctl status --no-pager "$unit" | tail -n 10)"
	done
	[[ $(inside systemctl is-active data1.service || true) == inactive ]] ||
		fail "data1.service started before any connection"
	# A server's unit is started once the server runs, before it listens.
	for port in 8080 8081 80; do
		tries=100
		until inside curl -s -o /dev/null "http://127.0.0.1:$port/"; do
			((--tries)) || fail "nothing listens on port $port 10 s after the boot"
			sleep 0.1
		done
	done
	inside bash -c 'source /root/data1-source/debian/tests/lib.sh &&
		check_url "lighttpd FastCGI" http://127.0.0.1:8080/data1 &&
		check_url "Apache CGI" http://127.0.0.1:8081/data1'
	# data1.service runs the responder with PrivateUsers=yes, in a user namespace of its
	# own, which no process can make where the container was started from a chroot (as in
	# fresh-debian-ci's root): systemd then fails it with 217/USER.
	if ! why=$(inside unshare --user true 2>&1); then
		skipped="the container makes no user namespace ($why), which data1.service needs, so nginx's /data1 through data1.socket was not asked"
	else
		inside bash -c 'source /root/data1-source/debian/tests/lib.sh && check_url "nginx FastCGI" http://127.0.0.1/data1' ||
			fail "$(inside systemctl status --no-pager data1.socket data1.service | tail -n 20)"
		[[ $(inside systemctl is-active data1.service || true) == active ]] ||
			fail "nginx's request did not start data1.service through data1.socket"
	fi
	stop_boot
fi

echo "== without systemd: each server answers /data1, started as debian/tests start them"
# shellcheck disable=SC2016  # expanded by the root's shell
in_root 'use_loopback_ports
	start_fastcgi_sockets
	start_web_servers
	check_url "lighttpd FastCGI" "http://127.0.0.1:$lighttpd_port/data1"
	check_url "Apache CGI" "http://127.0.0.1:$apache_port/data1"
	check_url "nginx FastCGI" "http://127.0.0.1:$nginx_port/data1"'

if [[ -n $skipped ]]; then
	echo "skipped, after every other check passed: $skipped"
	exit 77
fi
echo "PASS: $(basename "$deb") through the upgrade from Debian 12 to 13, every file still enabled, every server answering, booted and not"
