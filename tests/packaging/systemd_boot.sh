#!/usr/bin/env bash
# Boots a copy of a fresh Debian root (debian_root.sh: 12 or 13) with systemd as its PID 1, in a
# network of its own, installs the package there and does what an operator does: enables
# the socket, reaches it through nginx's FastCGI snippet, restarts and kills the responder
# under a bounded load, stops it, gives it a program that cannot start until the start limit
# stops the socket and cures that with README's lines, then upgrades (with the copies of the
# program that lighttpd and Apache's mod_fcgid run themselves running too), removes,
# reinstalls and purges the package.
# The responder is checked through systemd's view of it (its MainPID, the processes of its
# cgroup), however many processes it runs.
#   systemd_boot.sh ROOT_TARBALL CPACK_CONFIG SOURCE_DIR
# Exits 77 (skipped), with the reason, where the machine cannot boot a container.
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/package.sh"
source "$here/root.sh"
source "$here/boot.sh"
tarball=$1 config=$2 readme=$3/README.md

root_and_namespaces_or_skip "booting a root with systemd-nspawn"
# CAP_SYS_ADMIN is capability 21.
if (((0x$(awk '/^CapEff:/ {print $2}' /proc/self/status) >> 21 & 1) == 0)); then
	echo "skipped: no CAP_SYS_ADMIN here, which systemd-nspawn needs to boot a root"
	exit 77
fi
[[ -f $tarball ]] || fail "no root in $tarball (package.debian_root makes it)"

scratch=$(mktemp -d)
root=$scratch/root
# On a failure: the line of this script it came at, what systemd says of the units, and the
# journal's end (a fail's own message, or set -e's silent exit, says no more).
cleanup() {
	local status=$?
	if ((status != 0 && status != 77)); then
		echo "== failed at $at" >&2
		if [[ -n $leader ]]; then
			inside systemctl status --no-pager --lines=0 data1.socket data1.service >&2 || true
			inside journalctl --no-pager -n 40 >&2 || true
		fi
	fi
	stop_boot
	[[ -n ${KEEP:-} ]] || rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
at=''
trap 'at="line $LINENO: $BASH_COMMAND"' DEBUG
deb=$(make_package "$config" "$scratch/packages")
new_root "$tarball" "$root"
release=$(release_name "$root")
# Under systemd, services start as on any machine; nginx of the servers at boot, on port 80
# of the container's own network, and lighttpd and Apache later, on ports 8080 and 8081.
rm "$root/usr/sbin/policy-rc.d"
systemctl --root="$root" --quiet disable apache2.service lighttpd.service
# nspawn mounts a tmpfs on the container's /tmp.
cp "$deb" "$root/root/data1.deb"

echo "== systemd-nspawn -b -D $root ($release)"
boot "$root" "$scratch/boot.log"
inside systemctl is-active --quiet nginx.service || fail "nginx did not start at boot"
# data1.service runs with PrivateUsers=yes, in a user namespace of its own. Where the root
# that nspawn boots cannot make one (it is booted from within a chroot: the kernel refuses a
# user namespace to a chrooted process), the service can never start; tried with a unit of
# that setting alone (systemd-run would need D-Bus, which the root has not).
inside sh -c 'printf "[Service]\nType=oneshot\nPrivateUsers=yes\nExecStart=/bin/true\n" \
	>/run/systemd/system/user-namespace-probe.service && systemctl daemon-reload'
if ! inside systemctl start user-namespace-probe.service 2>/dev/null; then
	why=$(inside journalctl --no-pager -o cat -u user-namespace-probe.service | grep -m1 'user namespac' || true)
	echo "skipped: the booted root cannot make the user namespace that data1.service's" \
		"PrivateUsers=yes needs: a unit with PrivateUsers=yes alone fails: ${why:-see its journal}" \
		"(unshare --user there: $(inside unshare --user /bin/true 2>&1 || true))"
	exit 77
fi
inside sh -c 'rm /run/systemd/system/user-namespace-probe.service && systemctl daemon-reload'

apt_get() {
	inside apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >"$scratch/apt.log" 2>&1 ||
		{ cat "$scratch/apt.log" >&2; fail "apt-get $*"; }
}
# active UNIT: systemd's word for it (active, inactive, failed...).
active() { inside systemctl is-active "$1" || true; }
main_pid() { inside systemctl show -P MainPID data1.service; }
# The responder's processes, whatever their number: its cgroup's, in the unified hierarchy,
# mounted on /sys/fs/cgroup, or on /sys/fs/cgroup/unified where systemd runs with both
# (hybrid). A unit without a cgroup has no ControlGroup, and no process.
processes() {
	# shellcheck disable=SC2016  # expanded by the container's shell, not this one
	inside sh -c 'cgroup=$(systemctl show -P ControlGroup data1.service) && [ -n "$cgroup" ] &&
		cat "$(findmnt -n -f -t cgroup2 -o TARGET)$cgroup/cgroup.procs" 2>/dev/null' || true
}
# check_get URL [CURL_ARGS...]: one request from inside the container, which must get 200
# and the record.
check_get() {
	local status
	status=$(inside curl -sS --max-time 10 -o /tmp/body -w '%{http_code}' "${@:2}" "$1") ||
		fail "curl $1 failed"
	[[ $status == 200 ]] || fail "$1 gave status $status: $(inside head -c 300 /tmp/body)"
	inside cat /tmp/body | cmp -s - <(expected_body) || fail "$1: the body is not the record"
}

echo "== apt install ./data1.deb: nothing enabled, nothing started"
apt_get install /root/data1.deb
[[ $(inside systemctl is-enabled data1.socket || true) == disabled ]] || fail "installing enabled data1.socket"
[[ $(active data1.socket) == inactive && $(active data1.service) == inactive ]] ||
	fail "installing started data1: socket $(active data1.socket), service $(active data1.service)"

echo "== systemctl enable --now data1.socket"
inside systemctl enable --now --quiet data1.socket
[[ $(active data1.socket) == active ]] || fail "data1.socket is $(active data1.socket)"
[[ $(active data1.service) == inactive ]] || fail "the service started before any connection"
owner=$(inside stat -c '%U:%G %a %F' /run/data1.sock)
[[ $owner == 'root:www-data 660 socket' ]] || fail "/run/data1.sock is $owner, not root:www-data 660"
# nginx's FastCGI snippet in the default site, as README says.
inside sed -i 's|^\(\s*\)server_name _;|&\n\1include snippets/data1-fastcgi.conf;|' /etc/nginx/sites-available/default
inside nginx -t -q || fail "nginx -t failed with the FastCGI snippet"
# A reload would answer with the old workers for a moment; a restart is done when it returns.
inside systemctl restart nginx.service
url=http://127.0.0.1/data1
check_get "$url"
[[ $(active data1.service) == active ]] || fail "the first connection did not start data1.service"
pid=$(main_pid)
((pid > 0)) || fail "data1.service has no MainPID"
# systemd hands the socket over as descriptor 3 too (LISTEN_FDS), which is what has the
# program run a worker per CPU; on standard input alone it would be one process.
if (($(inside nproc) > 1)); then
	workers=$(inside sh -c "grep -l '^PPid:[[:space:]]*$pid\$' /proc/[0-9]*/status | wc -l")
	((workers > 0)) || fail "data1.service runs no worker on $(inside nproc) CPUs"
	echo "   $workers workers"
fi
inside sh -c 'head -c 1048576 /dev/urandom >/root/mebibyte'
check_get "$url" --data-binary @/root/mebibyte
check_get "$url" -H 'Transfer-Encoding: chunked' --data-binary @/root/mebibyte

# load SECONDS: 4 clients asking through nginx for SECONDS, in the background; the count of
# answers that were not the 200 goes to /tmp/lost.
load() {
	# shellcheck disable=SC2016  # expanded by the container's shell, not this one
	inside sh -c 'end=$(($(date +%s) + $1)); for c in 1 2 3 4; do
		(lost=0; while [ "$(date +%s)" -lt "$end" ]; do
			[ "$(curl -s --max-time 10 -o /dev/null -w "%{http_code}" http://127.0.0.1/data1)" = 200 ] || lost=$((lost + 1))
		done; echo "$lost" >"/tmp/lost.$c") &
	done; wait; cat /tmp/lost.* | awk "{ n += \$1 } END { print n }" >/tmp/lost' sh "$1" &
}
# wait_restarted OLD_PID: until the service runs with another MainPID (at most 10 s).
wait_restarted() {
	local tries=100
	until pid=$(main_pid) && ((pid > 0 && pid != $1)) && [[ $(active data1.service) == active ]]; do
		((--tries)) || fail "data1.service did not come back after $1 ended: $(active data1.service)"
		sleep 0.1
	done
}

echo "== a restart and a kill -9 under load"
load 4
loader=$!
sleep 1
old=$(main_pid)
inside systemctl restart data1.service
wait_restarted "$old"
sleep 1
old=$(main_pid)
inside kill -KILL "$old"
# Restart=on-failure brings it back; the socket's next connection would too.
check_get "$url"
wait_restarted "$old"
wait "$loader"
lost=$(inside cat /tmp/lost)
# The restart loses nothing: the program finishes what it has, and the socket keeps the
# rest. kill -9 loses at most the requests under way, one per client.
((lost <= 4)) || fail "$lost of the requests under load got no 200 across a restart and a kill -9"
echo "   $lost requests lost across a restart and a kill -9 under 4 clients"

echo "== 12 restarts and 10 kill -9 within 10 s"
start=$(date +%s%N)
for i in $(seq 12); do
	inside systemctl restart data1.service 2>"$scratch/restart" ||
		fail "restart $i of 12 failed: $(cat "$scratch/restart"); data1.socket is $(active data1.socket)"
done
for _ in $(seq 10); do
	check_get "$url"
	old=$(main_pid)
	inside kill -KILL "$old"
	wait_restarted "$old"
done
took=$((($(date +%s%N) - start) / 1000000))
((took < 10000)) || fail "the burst took $took ms, more than the 10 s the start limit counts over"
[[ $(active data1.socket) == active ]] || fail "after the burst data1.socket is $(active data1.socket)"
check_get "$url"
echo "   in $took ms; the socket is active and /data1 answers"

echo "== systemctl stop"
inside systemctl stop data1.socket data1.service
[[ $(active data1.socket) == inactive && $(active data1.service) == inactive ]] ||
	fail "stop left socket $(active data1.socket), service $(active data1.service)"
[[ -z $(processes) ]] || fail "stop left processes of data1.service: $(processes)"
# Nothing listens on the socket now (its file stays, as systemd leaves it): nginx says 502.
status=$(inside curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$url" || true)
[[ $status == 502 ]] || fail "with data1 stopped, nginx gave $status for /data1, not 502"
inside systemctl start data1.socket
check_get "$url"

echo "== a responder that cannot start: the start limit stops the socket, README's lines cure it"
# The burst's starts are still within the limit's interval: this failure counts its own.
inside systemctl reset-failed data1.service
inside mkdir -p /etc/systemd/system/data1.service.d
inside sh -c 'printf "[Service]\nExecStart=\nExecStart=/bin/false\n" >/etc/systemd/system/data1.service.d/false.conf'
inside systemctl daemon-reload
inside sh -c ': >/var/log/nginx/error.log'
start=$(date +%s%N)
inside systemctl restart data1.service
# The healthy program has stopped; a request waits in the socket's queue meanwhile, as a web
# server's would.
inside curl -s --max-time 60 -o /dev/null -w '%{http_code} %{time_total}\n' "$url" >"$scratch/waiting" &
waiting=$!
tries=600
until [[ $(active data1.socket) != active ]]; do
	((--tries)) || fail "data1.socket still accepts 60 s after the first failing start: $(inside systemctl show -P NRestarts data1.service) restarts"
	sleep 0.1
done
took=$((($(date +%s%N) - start) / 1000000))
starts=$(($(inside systemctl show -P NRestarts data1.service) + 1))
echo "   data1.socket stopped accepting $took ms after the first failing start, after $starts starts"
((took < 30000)) || fail "data1.socket stopped accepting only $took ms after the first failing start"
result=$(inside systemctl show -P Result data1.socket)
[[ $result == service-start-limit-hit ]] || fail "data1.socket ended with $result, not service-start-limit-hit"
wait "$waiting" || true
read -r status seconds <"$scratch/waiting"
echo "   the request that waited in the queue got $status after $seconds s"
[[ $status == 502 ]] || fail "the request that waited in the queue got $status, not 502"
# From now on nginx is refused at once, by the socket file systemd leaves behind.
status=$(inside curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$url" || true)
[[ $status == 502 ]] || fail "with data1.socket failed, nginx gave $status for /data1, not 502"
inside test -S /run/data1.sock || fail "the failed socket left no /run/data1.sock"
inside grep -q 'connect() to unix:/run/data1.sock failed (111: Connection refused)' /var/log/nginx/error.log ||
	fail "nginx's error log does not say (111: Connection refused): $(inside tail -n 3 /var/log/nginx/error.log)"
inside rm -r /etc/systemd/system/data1.service.d
inside systemctl daemon-reload
# The cure, as README gives it, line by line, as root.
mapfile -t cure < <(sed -n '/^ *<!-- start limit cure -->$/,/^ *```$/s/^ *\(sudo .*\)/\1/p' "$readme")
((${#cure[@]} == 2)) || fail "README gives ${#cure[@]} lines for the start limit's cure, not 2"
for line in "${cure[@]}"; do
	echo "   $line"
	read -ra words <<<"${line#sudo }"
	inside "${words[@]}" || fail "README's line failed: $line"
	# README says why its second line is needed: the first alone leaves the socket stopped.
	[[ $line == "${cure[1]}" || $(active data1.socket) != active ]] ||
		fail "the socket listens after \"$line\" alone, where README says it stays stopped"
done
[[ $(active data1.socket) == active ]] || fail "after README's cure data1.socket is $(active data1.socket)"
check_get "$url"

# running FILE: the processes of the container that run FILE, each with its parent's name;
# a data1 no longer there is "/usr/lib/cgi-bin/data1 (deleted)".
running() {
	# shellcheck disable=SC2016  # expanded by the container's shell, not this one
	inside sh -c 'for exe in /proc/[0-9]*/exe; do
		[ "$(readlink "$exe")" = "$1" ] || continue
		parent=$(sed -n "s/^PPid:[[:space:]]*//p" "${exe%/exe}/status")
		echo "${exe%/exe} (child of $(cat "/proc/$parent/comm"))"
	done' sh "$1" 2>/dev/null || true
}
deleted_program() { running '/usr/lib/cgi-bin/data1 (deleted)'; }

echo "== lighttpd's own FastCGI responder, on port 8080"
inside sed -i 's/^server.port .*/server.port = 8080/' /etc/lighttpd/lighttpd.conf
inside lighty-enable-mod data1-fastcgi >/dev/null
inside sh -c 'lighttpd -tt -f /etc/lighttpd/lighttpd.conf && systemctl start lighttpd'
# Its unit is started once lighttpd runs, before it listens.
tries=100
until inside curl -s -o /dev/null http://127.0.0.1:8080/; do
	((--tries)) || fail "lighttpd does not listen on port 8080 10 s after its start"
	sleep 0.1
done
check_get http://127.0.0.1:8080/data1

echo "== Apache's mod_fcgid, on port 8081, enabled with README's lines while Apache runs"
inside sed -i 's/^Listen .*/Listen 8081/' /etc/apache2/ports.conf
# As before libapache2-mod-fcgid was installed. A reload that loads mod_fcgid leaves every
# child of Apache ending at its start (a segmentation fault, one a second): README restarts.
inside a2dismod -q fcgid >/dev/null
inside systemctl start apache2
inside sh -c 'a2enmod fcgid headers && a2enconf data1-fcgid' >/dev/null
inside sh -c 'apache2ctl configtest 2>/dev/null && systemctl restart apache2'
check_get http://127.0.0.1:8081/data1
# The copies Apache runs, which the upgrade replaces the program under.
[[ $(running /usr/lib/cgi-bin/data1) == *'(child of apache2)'* ]] ||
	fail "mod_fcgid runs no data1 after answering /data1"

echo "== upgrade (apt install --reinstall) with the service, lighttpd's and mod_fcgid's copies running"
check_get "$url"
old=$(main_pid)
apt_get install --reinstall /root/data1.deb
check_get "$url"
check_get http://127.0.0.1:8080/data1
check_get http://127.0.0.1:8081/data1
pid=$(main_pid)
((pid != old)) || fail "the upgrade left the old process $old running"
# The servers' reloads end the old copies, not necessarily before apt-get returns.
tries=100
until [[ -z $(deleted_program) ]]; do
	((--tries)) || fail "10 s after the upgrade, processes run the replaced file: $(deleted_program)"
	sleep 0.1
done
inside lighty-disable-mod data1-fastcgi >/dev/null
inside systemctl stop lighttpd
inside a2disconf -q data1-fcgid >/dev/null
inside systemctl stop apache2

echo "== apt remove"
apt_get remove data1
[[ $(active data1.socket) != active && $(active data1.service) != active ]] ||
	fail "remove left socket $(active data1.socket), service $(active data1.service)"
[[ -z $(processes) ]] || fail "remove left processes of data1.service: $(processes)"
inside systemctl daemon-reload
# The snippet stays, a conffile; nginx reloads and answers the rest as before.
inside systemctl reload nginx.service || fail "nginx does not reload after the remove"
inside systemctl is-active --quiet nginx.service || fail "nginx is not running after the remove"

echo "== reinstall: the socket enabled and listening again"
apt_get install /root/data1.deb
[[ $(active data1.socket) == active ]] || fail "after the reinstall data1.socket is $(active data1.socket)"
check_get "$url"

echo "== apt purge"
inside sed -i '/include snippets\/data1-fastcgi.conf;/d' /etc/nginx/sites-available/default
apt_get purge data1
dangling=$(inside find /etc/systemd /etc/nginx -xtype l)
[[ -z $dangling ]] || fail "purge left links to nothing: $dangling"
[[ $(inside systemctl is-enabled data1.socket 2>&1 || true) == *not-found* || -z $(inside systemctl list-unit-files data1.socket --no-legend) ]] ||
	fail "data1.socket is still known after purge: $(inside systemctl is-enabled data1.socket 2>&1 || true)"
inside systemctl restart nginx.service || fail "nginx does not start after the purge"
echo "PASS: $(basename "$deb") under systemd $(inside systemctl --version | sed -n "1s/^systemd \([0-9]*\).*/\1/p") of $release: socket activation, restarts and kills under load, upgrade, remove, reinstall and purge"
