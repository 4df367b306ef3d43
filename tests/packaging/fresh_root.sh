#!/usr/bin/env bash
# Does what an operator does on a new Debian 12 machine: in a fresh root made by mmdebstrap,
# with lighttpd, Apache, nginx and fcgiwrap installed, installs the package with apt-get,
# enables it with each server's own commands, starts each server there on a free loopback
# port and asks it for the program's URLs from outside, with curl. A program of the
# operator's own in /usr/lib/cgi-bin, which Debian's serve-cgi-bin.conf runs under
# /cgi-bin/, must answer the same with Apache's data1.conf enabled as without it.
#   fresh_root.sh CPACK_CONFIG
# Exits 77 (skipped) when not root: mmdebstrap and chroot need root, and so do the servers,
# to switch to www-data.
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/package.sh"
config=$1

if ((EUID != 0)); then
	echo "skipped: making a Debian root with mmdebstrap and running servers in it need root"
	exit 77
fi

scratch=$(mktemp -d)
root=$scratch/root
# Ends every process running inside the root (the servers and their children), unmounts
# whatever an interrupted mmdebstrap left mounted there, then removes it all. rm stays on
# this file system, so a mount that would not go is never emptied.
any_alive() {
	local pid
	for pid; do kill -0 "$pid" 2>/dev/null && return 0; done
	return 1
}
cleanup() {
	local proc pids=() tries=50
	for proc in /proc/[0-9]*; do
		[[ $(readlink "$proc/root" 2>/dev/null) == "$root" ]] && pids+=("${proc#/proc/}")
	done
	if ((${#pids[@]})); then
		kill "${pids[@]}" 2>/dev/null || true
		while any_alive "${pids[@]}" && ((tries--)); do sleep 0.1; done
		kill -KILL "${pids[@]}" 2>/dev/null || true
	fi
	awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo |
		sort -r | while read -r mount; do umount "$mount" || umount -l "$mount"; done
	rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

in_root() {
	chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
		DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}

deb=$(make_package "$config" "$scratch/packages")

# spawn-fcgi hands fcgiwrap its listening socket as Debian's fcgiwrap.socket unit would;
# there is no systemd in the root.
echo "== mmdebstrap bookworm, with lighttpd, apache2, nginx, fcgiwrap and spawn-fcgi ($root)"
if ! timeout 600 mmdebstrap --variant=apt --include=lighttpd,apache2,nginx,fcgiwrap,spawn-fcgi \
	bookworm "$root" \
	</dev/null >"$scratch/mmdebstrap.log" 2>&1
then
	tail -n 30 "$scratch/mmdebstrap.log" >&2
	fail "mmdebstrap could not make the root"
fi

cp "$deb" "$root/tmp/"
# There is no pseudo-terminal in the root for dpkg's output to go through.
in_root sh -c 'cd /tmp && exec apt-get install -y -o Dpkg::Use-Pty=0 ./data1_*.deb' \
	>"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "apt-get could not install the package"; }
for enabled in /etc/lighttpd/conf-enabled/50-data1.conf /etc/apache2/conf-enabled/data1.conf; do
	[[ ! -e $root$enabled ]] || fail "installing the package enabled $enabled"
done
# The FastCGI mode's units and snippets are installed, and enabled nowhere either: no
# wants link for the socket, no server's enabled file.
for installed in /lib/systemd/system/data1.socket /lib/systemd/system/data1.service \
	/etc/lighttpd/conf-available/50-data1-fastcgi.conf /etc/apache2/conf-available/data1-fastcgi.conf \
	/etc/nginx/snippets/data1-fastcgi.conf /etc/caddy/data1-fastcgi.caddy; do
	[[ -f $root$installed ]] || fail "the package did not install $installed"
done
enabled=$(find "$root/etc/systemd" "$root/lib/systemd" -name 'data1.*' -path '*.wants/*' 2>/dev/null || true)
[[ -z $enabled ]] || fail "installing the package enabled $enabled"
for enabled in /etc/lighttpd/conf-enabled/50-data1-fastcgi.conf /etc/apache2/conf-enabled/data1-fastcgi.conf; do
	[[ ! -e $root$enabled ]] || fail "installing the package enabled $enabled"
done
in_root lighty-enable-mod data1
in_root a2enmod cgid headers
# Debian's serve-cgi-bin.conf stays enabled for now, as Debian has it, so that this program
# of the operator's own is reachable at /cgi-bin/decoy.
printf '#!/bin/sh\nprintf "content-type: text/plain\\r\\n\\r\\nthe operator\x27s own program\\n"\n' \
	>"$root/usr/lib/cgi-bin/decoy"
chmod 0755 "$root/usr/lib/cgi-bin/decoy"
# nginx: the snippet inside the default site's server { } block, as README says.
sed -i 's|^\(\s*\)server_name _;|&\n\1include snippets/data1.conf;|' "$root/etc/nginx/sites-available/default"
grep -q 'include snippets/data1.conf;' "$root/etc/nginx/sites-available/default" ||
	fail "could not include the snippet in nginx's default site"

free_port() {
	python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# serve NAME PORT COMMAND...: starts a server in the foreground inside the root, in the
# background here, and waits until it answers on PORT; the cleanup, or stop_apache, stops it.
serve() {
	local name=$1 port=$2 tries=100 pid
	shift 2
	in_root "$@" >"$scratch/$name.log" 2>&1 &
	pid=$!
	until curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$port/"; do
		kill -0 "$pid" 2>/dev/null || { cat "$scratch/$name.log" >&2; fail "$name ended at start"; }
		((--tries)) || fail "$name did not answer on 127.0.0.1 port $port within 10 s"
		sleep 0.1
	done
}

# check_url NAME URL: status 200, the one content-type and the 28 bytes of the body.
check_url() {
	local status
	status=$(curl -sS --max-time 10 -D "$scratch/headers" -o "$scratch/body" -w '%{http_code}' "$2") ||
		fail "$1: curl $2 failed"
	[[ $status == 200 ]] || fail "$1: $2 gave status $status: $(head -c 300 "$scratch/body")"
	grep -qix $'content-type: application/json; charset=utf-8\r' "$scratch/headers" ||
		fail "$1: $2 has no JSON content-type:"$'\n'"$(cat "$scratch/headers")"
	cmp -s "$scratch/body" <(expected_body) ||
		fail "$1: $2 body is not the 28 bytes:"$'\n'"$(od -c "$scratch/body" | head)"
}

# stop_apache: ends the Apache that serve started and waits until it is gone, so that the
# next one starts with the configuration as it is then.
stop_apache() {
	local pid tries=100
	pid=$(cat "$root/run/apache2/apache2.pid") || fail "Apache left no pid file"
	kill "$pid"
	while kill -0 "$pid" 2>/dev/null; do
		((--tries)) || fail "Apache did not stop within 10 s"
		sleep 0.1
	done
}

# answer URL: the status and the body, to compare what one URL gives under two
# configurations.
answer() {
	curl -sS --max-time 10 -o "$scratch/answer" -w '%{http_code}\n' "$1" || fail "curl $1 failed"
	cat "$scratch/answer"
}

# Each server listens on loopback only, on its own free port, set in the root's own copy of
# Debian's configuration; lighttpd's IPv6 listener, which would be on every address, is left out.
lighttpd_port=$(free_port)
sed -i -e "s/^server.port .*/server.port = $lighttpd_port\nserver.bind = \"127.0.0.1\"/" \
	-e '/use-ipv6.pl/d' "$root/etc/lighttpd/lighttpd.conf"
serve lighttpd "$lighttpd_port" /usr/sbin/lighttpd -D -f /etc/lighttpd/lighttpd.conf

apache_port=$(free_port)
sed -i "s/^Listen 80$/Listen 127.0.0.1:$apache_port/" "$root/etc/apache2/ports.conf"
decoy=http://127.0.0.1:$apache_port/cgi-bin/decoy
# apache2ctl reads Debian's envvars and makes the run-time folders mod_cgid's socket goes in.
serve apache2 "$apache_port" apache2ctl -D FOREGROUND
answer "$decoy" >"$scratch/decoy-without-data1"
[[ $(head -n 1 "$scratch/decoy-without-data1") == 200 ]] ||
	fail "serve-cgi-bin did not run /cgi-bin/decoy before data1 was enabled: $(cat "$scratch/decoy-without-data1")"
stop_apache
# data1.conf loads before serve-cgi-bin.conf; renamed, after it. Either way the decoy
# answers as it did, and data1 as it should.
in_root a2enconf data1
enabled=$root/etc/apache2/conf-enabled
for link in data1.conf zz-data1.conf; do
	[[ -e $enabled/$link ]] || mv "$enabled/data1.conf" "$enabled/$link"
	serve apache2 "$apache_port" apache2ctl -D FOREGROUND
	answer "$decoy" >"$scratch/decoy-with-$link"
	cmp -s "$scratch/decoy-without-data1" "$scratch/decoy-with-$link" ||
		fail "with serve-cgi-bin and $link enabled, /cgi-bin/decoy gave"$'\n'"$(cat "$scratch/decoy-with-$link")"$'\n'"and not, as without data1,"$'\n'"$(cat "$scratch/decoy-without-data1")"
	check_url "apache2 with serve-cgi-bin and $link" "http://127.0.0.1:$apache_port/data1"
	stop_apache
done
mv "$enabled/zz-data1.conf" "$enabled/data1.conf"
# Then as README says: serve-cgi-bin disabled, so /cgi-bin/ runs nothing.
in_root a2disconf serve-cgi-bin
serve apache2 "$apache_port" apache2ctl -D FOREGROUND
status=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$decoy") || fail "curl $decoy failed"
[[ $status == 404 ]] || fail "with serve-cgi-bin disabled, /cgi-bin/decoy gave status $status, not 404"

# fcgiwrap as Debian's fcgiwrap.socket and fcgiwrap.service start it: the socket made for
# www-data with mode 0660, handed to fcgiwrap -f, which runs as www-data.
in_root spawn-fcgi -n -s /run/fcgiwrap.socket -M 0660 -U www-data -G www-data \
	-u www-data -g www-data -- /usr/sbin/fcgiwrap -f >"$scratch/fcgiwrap.log" 2>&1 &
nginx_port=$(free_port)
sed -i -e "s/^\(\s*\)listen 80 default_server;/\1listen 127.0.0.1:$nginx_port default_server;/" \
	-e '/listen \[::\]:80 default_server;/d' "$root/etc/nginx/sites-available/default"
serve nginx "$nginx_port" nginx -g 'daemon off;'

for server in lighttpd:"$lighttpd_port" apache2:"$apache_port" nginx:"$nginx_port"; do
	for path in /data1 '/data1/any?x=1'; do
		check_url "${server%%:*}" "http://127.0.0.1:${server#*:}$path"
	done
done
echo "PASS: $(basename "$deb") installed with apt-get in a fresh Debian 12 root, enabled, and served by lighttpd, Apache and nginx"
