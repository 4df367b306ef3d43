# shellcheck shell=bash
# Sourced by the tests that boot a Debian root with systemd as its PID 1, after response.sh.

# can_boot_or_why ROOT: whether this machine can run a container at all, found by trying
# it: systemd-nspawn runs true in ROOT, booting nothing. Prints nspawn's reason when it
# cannot (no CAP_SYS_ADMIN, no cgroup it may use, a chroot's mounts...). A root that then
# fails to boot is the root's fault, not the machine's.
can_boot_or_why() {
	local why status=0
	make_boot_cgroups || { remove_boot_cgroups; return 1; }
	why=$(in_boot_cgroups systemd-nspawn -q -D "$1" --register=no --keep-unit --private-network /bin/true </dev/null 2>&1) ||
		status=$?
	remove_boot_cgroups
	((status == 0)) || { echo "${why:-systemd-nspawn failed}" | tail -n 3; return 1; }
}

# systemd-nspawn --keep-unit puts the container's systemd in "payload" below the cgroup that
# nspawn runs in, and itself in "supervisor" there. Two containers started from one cgroup
# (ctest's tests side by side) would share payload/system.slice/data1.service and the rest:
# each systemd would count the other's processes as its service's (as pid 0, which the
# other's PID namespace hides: "Failed to kill control group ...: Input/output error"), wait
# for them to end before a restart and remove the cgroups under the other's services. So
# each container is started in a cgroup of its own, made below this script's.
boot_cgroups=() boots=0
# make_boot_cgroups: makes the next container's cgroup, in each hierarchy that nspawn places
# it in: the unified one, and systemd's own v1 one where the machine mounts both (hybrid).
# Says why and fails where it cannot.
make_boot_cgroups() {
	local line path mount
	boot_cgroups=()
	boots=$((boots + 1))
	while read -r line; do
		case $line in
		0::*) path=${line#0::} mount=$(findmnt -n -f -t cgroup2 -o TARGET || true) ;;
		*:name=systemd:*) path=${line#*:name=systemd:} mount=$(findmnt -n -f -t cgroup -O name=systemd -o TARGET || true) ;;
		*) continue ;;
		esac
		[[ -n $mount ]] || continue
		boot_cgroups+=("$mount${path%/}/nspawn-$$.$boots")
		mkdir -p "${boot_cgroups[-1]}" 2>/dev/null ||
			{ echo "cannot make the container's cgroup ${boot_cgroups[-1]}"; return 1; }
	done </proc/self/cgroup
}
# in_boot_cgroups COMMAND...: moves into the cgroups make_boot_cgroups made and becomes
# COMMAND: called in a subshell (& or $(...)), whose PID is then COMMAND's.
in_boot_cgroups() {
	local cgroup
	for cgroup in "${boot_cgroups[@]}"; do
		echo "$BASHPID" >"$cgroup/cgroup.procs" || fail "cannot move into the container's cgroup $cgroup"
	done
	exec "$@"
}
# remove_boot_cgroups: removes the cgroups of a container that has ended, with those its
# systemd made below them; a cgroup that still holds a process stays.
remove_boot_cgroups() {
	local cgroup
	for cgroup in "${boot_cgroups[@]}"; do
		[[ ! -d $cgroup ]] || find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
	done
	boot_cgroups=()
}

# boot ROOT LOG: boots ROOT with systemd-nspawn in a network of its own, in the background,
# its console to LOG, and waits until the container's systemd has finished booting, running
# or degraded (the units that failed are named). Sets nspawn (nspawn's PID) and leader (the
# container's PID 1, the systemd that nspawn started); stop_boot ends it.
nspawn='' leader=''
boot() {
	local state stat pid comm ppid
	make_boot_cgroups || fail "no cgroup for the container"
	in_boot_cgroups systemd-nspawn -b -D "$1" --register=no --keep-unit --private-network </dev/null >"$2" 2>&1 &
	nspawn=$!
	for _ in $(seq 300); do
		kill -0 "$nspawn" 2>/dev/null || { cat "$2" >&2; fail "systemd-nspawn ended while booting"; }
		for stat in /proc/[0-9]*/stat; do
			read -r pid comm _ ppid _ 2>/dev/null <"$stat" || continue
			if [[ $ppid == "$nspawn" && $comm == '(systemd)' ]]; then leader=$pid; fi
		done
		[[ -z $leader ]] || break
		sleep 0.1
	done
	[[ -n $leader ]] || { cat "$2" >&2; fail "no systemd in the container after 30 s"; }
	# systemctl answers once systemd has made its private socket, early in the boot; until
	# then it says "Failed to connect to bus" (systemd 252) or "Failed to connect to system
	# scope bus" (257).
	for _ in $(seq 300); do
		state=$(inside systemctl is-system-running --wait 2>&1 || true)
		[[ $state == *'Failed to connect to '*bus* ]] || break
		sleep 0.1
	done
	[[ $state == running || $state == degraded ]] ||
		{ cat "$2" >&2; fail "the container's systemd is $state after booting"; }
	[[ $state == running ]] ||
		echo "note: the container booted degraded: $(inside systemctl --failed --no-legend --plain | tr '\n' ' ')"
}

# inside COMMAND...: runs COMMAND in the booted container, as root there, in the folder of
# its PID 1 (its /): nsenter opens a folder named with --wd on this machine, outside the
# container's root, where getcwd fails (lighttpd's configuration needs it).
inside() {
	nsenter --target "$leader" --all --root --wd \
		/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}

# stop_boot: shuts the container down, as nspawn does on SIGTERM; KILL after 20 s.
stop_boot() {
	if [[ -n $nspawn ]]; then
		kill "$nspawn" 2>/dev/null || true
		for _ in $(seq 200); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
		kill -KILL "$nspawn" 2>/dev/null || true
		wait "$nspawn" 2>/dev/null || true
	fi
	remove_boot_cgroups
	nspawn='' leader=''
}
