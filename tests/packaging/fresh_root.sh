#!/usr/bin/env bash
# Does what an operator does on a new Debian 12 machine: in a fresh root made by mmdebstrap,
# with lighttpd and Apache installed, installs the package with apt-get, enables it with each
# server's own commands, starts each server there on a free loopback port and asks it for
# the program's URLs from outside, with curl.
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

echo "== mmdebstrap bookworm, with lighttpd and apache2 ($root)"
if ! timeout 600 mmdebstrap --variant=apt --include=lighttpd,apache2 bookworm "$root" \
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
in_root lighty-enable-mod data1
in_root a2enmod cgid
# Debian's serve-cgi-bin.conf would run all of /usr/lib/cgi-bin under /cgi-bin/.
in_root a2disconf serve-cgi-bin
in_root a2enconf data1

free_port() {
	python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# serve NAME PORT COMMAND...: starts a server in the foreground inside the root, in the
# background here, and waits until it answers on PORT; the cleanup stops it.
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

# Each server listens on loopback only, on its own free port, set in the root's own copy of
# Debian's configuration; lighttpd's IPv6 listener, which would be on every address, is left out.
lighttpd_port=$(free_port)
sed -i -e "s/^server.port .*/server.port = $lighttpd_port\nserver.bind = \"127.0.0.1\"/" \
	-e '/use-ipv6.pl/d' "$root/etc/lighttpd/lighttpd.conf"
serve lighttpd "$lighttpd_port" /usr/sbin/lighttpd -D -f /etc/lighttpd/lighttpd.conf

apache_port=$(free_port)
sed -i "s/^Listen 80$/Listen 127.0.0.1:$apache_port/" "$root/etc/apache2/ports.conf"
# apache2ctl reads Debian's envvars and makes the run-time folders mod_cgid's socket goes in.
serve apache2 "$apache_port" apache2ctl -D FOREGROUND

for server in lighttpd:"$lighttpd_port" apache2:"$apache_port"; do
	for path in /data1 '/data1/any?x=1'; do
		check_url "${server%%:*}" "http://127.0.0.1:${server#*:}$path"
	done
done
echo "PASS: $(basename "$deb") installed with apt-get in a fresh Debian 12 root, enabled, and served by lighttpd and Apache"
