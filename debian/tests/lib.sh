# shellcheck shell=bash
# Sourced by the tests in this folder, which run as root on a testbed with the package
# installed. Each server listens on loopback only, on a free port set in the testbed's own
# copy of Debian's configuration, and is started in the foreground by the test, which stops it:
# the testbed may have no systemd, and shares its network with the machine that runs it.
set -euo pipefail
export LANG=C.UTF-8
scratch=$(mktemp -d)
# Each server runs in a process group of its own (setsid), which stop_servers ends whole:
# apache2ctl, for one, does not hand its process over to the server it starts.
servers=()
stop_servers() {
	local group tries
	for group in "${servers[@]}"; do
		kill -- "-$group" 2>/dev/null || continue
		tries=100
		while kill -0 -- "-$group" 2>/dev/null; do
			((--tries)) || { kill -KILL -- "-$group" 2>/dev/null; break; }
			sleep 0.1
		done
	done
	servers=()
}
trap 'stop_servers; rm -rf "$scratch"' EXIT

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# The program's answer as the source tree's test fixture states it, byte for byte: a header
# block that runs to the first empty line and includes it, then the body. autopkgtest runs
# these tests in the source tree; a copy of them elsewhere keeps the tree's layout.
cgi_response=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/cgi-response
[[ -f $cgi_response ]] || fail "no $cgi_response"
# What a client receives as the body: everything after the header block, CR LF included.
expected_body() { sed '1,/^\r$/d' "$cgi_response"; }

# A port nothing listens on, below the range the kernel gives connections their local
# ports from: the servers bind to it again and again, and an outgoing connection of any
# program on the machine could hold a port of that range meanwhile.
free_port() {
	local port low
	read -r low _ </proc/sys/net/ipv4/ip_local_port_range
	while :; do
		port=$((10000 + RANDOM % (low - 10000)))
		(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
	done
}

# serve NAME PORT COMMAND...: starts a server in the foreground, in the background here, and
# waits until it answers on PORT; stop_servers stops it.
serve() {
	local name=$1 port=$2 tries=100 pid
	shift 2
	setsid "$@" </dev/null >"$scratch/$name.log" 2>&1 &
	pid=$!
	servers+=("$pid")
	until curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$port/"; do
		if ! kill -0 "$pid" 2>/dev/null; then
			cat "$scratch/$name.log" >&2
			[[ $name != lighttpd ]] || tail -n 5 /var/log/lighttpd/error.log >&2
			fail "$name ended at start"
		fi
		((--tries)) || fail "$name did not answer on 127.0.0.1 port $port within 10 s"
		sleep 0.1
	done
}

# check_url NAME URL [CURL_ARGS...]: status 200, each field of the program's header block
# (its content-type) and the bytes of its body.
check_url() {
	local name=$1 url=$2 status field
	shift 2
	status=$(curl -sS --max-time 10 -D "$scratch/headers" -o "$scratch/body" -w '%{http_code}' "$@" "$url") ||
		fail "$name: curl $url failed"
	[[ $status == 200 ]] || fail "$name: $url gave status $status: $(head -c 300 "$scratch/body")"
	while IFS= read -r field; do
		[[ $field == $'\r' ]] || grep -qixF -- "$field" "$scratch/headers" ||
			fail "$name: $url has no ${field%$'\r'}:"$'\n'"$(cat "$scratch/headers")"
	done < <(sed '/^\r$/q' "$cgi_response")
	cmp -s "$scratch/body" <(expected_body) ||
		fail "$name: $url body is not the program's:"$'\n'"$(od -c "$scratch/body" | head)"
}

# check_length NAME: the last check_url's answer framed as the FastCGI responder has every
# server do it: one Content-Length, the body's, and no transfer coding.
check_length() {
	local length
	length=$(expected_body | wc -c)
	if [[ $(grep -ic '^content-length:' "$scratch/headers") != 1 ]] ||
		! grep -qix "content-length: $length"$'\r' "$scratch/headers" ||
		grep -qi '^transfer-encoding:' "$scratch/headers"; then
		fail "$1: not one Content-Length: $length and no transfer coding:"$'\n'"$(cat "$scratch/headers")"
	fi
}

# use_loopback_ports: each server on a free loopback port of its own: lighttpd's IPv6
# listener, which would be on every address, left out; nginx's default site and Apache's
# one Listen moved.
use_loopback_ports() {
	# On a testbed booted with systemd (an archive's CI), installing the servers started
	# them; these tests start their own, with the same pid files.
	if [[ -d /run/systemd/system ]]; then
		systemctl stop apache2.service lighttpd.service nginx.service 2>/dev/null || true
	fi
	lighttpd_port=$(free_port)
	sed -i -e "/^server.bind /d" -e "s/^server.port .*/server.port = $lighttpd_port\nserver.bind = \"127.0.0.1\"/" \
		-e '/use-ipv6.pl/d' /etc/lighttpd/lighttpd.conf
	apache_port=$(free_port)
	sed -i "s/^Listen .*/Listen 127.0.0.1:$apache_port/" /etc/apache2/ports.conf
	nginx_port=$(free_port)
	sed -i -e '/listen \[::\]:[0-9]* default_server;/d' \
		-e "s/^\(\s*\)listen [^;]* default_server;/\1listen 127.0.0.1:$nginx_port default_server;/" \
		/etc/nginx/sites-available/default
}

# start_lighttpd, start_apache, start_nginx: each with the configuration as it is now.
# lighttpd's FastCGI sockets go in /run/lighttpd, which its unit's tmpfiles make, and it
# reports a failure to start in its error log alone.
start_lighttpd() {
	install -d -o www-data -g www-data -m 0750 /run/lighttpd
	serve lighttpd "$lighttpd_port" lighttpd -D -f /etc/lighttpd/lighttpd.conf
}
# apache2ctl reads Debian's envvars and makes the folders mod_cgid's socket goes in.
start_apache() { serve apache2 "$apache_port" apache2ctl -D FOREGROUND; }
start_nginx() { serve nginx "$nginx_port" nginx -g 'daemon off;'; }
start_web_servers() {
	start_lighttpd
	start_apache
	start_nginx
}

# enabled_nowhere: data1's configurations enabled by no server, as a test before left them.
enabled_nowhere() {
	local conf
	for conf in data1 data1-fastcgi data1-fcgid; do
		[[ ! -L /etc/lighttpd/conf-enabled/50-$conf.conf ]] || lighty-disable-mod "$conf" >/dev/null
		[[ ! -L /etc/apache2/conf-enabled/$conf.conf ]] || a2disconf -q "$conf"
	done
	sed -i '/include snippets\/data1/d' /etc/nginx/sites-available/default
}

# nginx's site includes a snippet inside its server { } block, as README says.
nginx_include() {
	sed -i "s|^\(\s*\)server_name _;|&\n\1include snippets/$1;|" /etc/nginx/sites-available/default
	grep -q "include snippets/$1;" /etc/nginx/sites-available/default ||
		fail "could not include snippets/$1 in nginx's default site"
}

# The FastCGI sockets as their systemd units would make them, with no systemd: fcgiwrap's
# as Debian's fcgiwrap.socket (www-data, 0660), data1's for the group www-data, mode 0660,
# as data1.socket (owned by nobody, whom spawn-fcgi runs the program as, where systemd's
# is root's), each handed its listening socket on standard input.
start_fastcgi_sockets() {
	setsid spawn-fcgi -n -s /run/fcgiwrap.socket -M 0660 -U www-data -G www-data \
		-u www-data -g www-data -- /usr/sbin/fcgiwrap -f >"$scratch/fcgiwrap.log" 2>&1 &
	servers+=("$!")
	setsid spawn-fcgi -n -s /run/data1.sock -M 0660 -G www-data \
		-u nobody -g nogroup -- /usr/lib/cgi-bin/data1 >"$scratch/data1.log" 2>&1 &
	servers+=("$!")
	local tries=100
	until [[ -S /run/fcgiwrap.socket && -S /run/data1.sock ]]; do
		((--tries)) || fail "spawn-fcgi made no socket within 10 s"
		sleep 0.1
	done
}
