# shellcheck shell=bash
# Sourced by the tests that run a Debian root made by debian_root.sh, after response.sh.

# machine_suite: this machine's release code name (bookworm, trixie), from /etc/os-release.
machine_suite() {
	(. /etc/os-release && echo "${VERSION_CODENAME:?/etc/os-release names no VERSION_CODENAME}")
}

# release_name ROOT: the release of the root in ROOT as its /etc/os-release names it
# (Debian GNU/Linux 13 (trixie)).
release_name() {
	sed -n 's/^PRETTY_NAME="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$1/etc/os-release"
}
# new_root TARBALL FOLDER: extracts a copy of the root into FOLDER. A policy-rc.d that says
# no keeps what apt installs there from starting a service: the root shares this machine's
# network, and a server started there would take its port 80. The tests start their own.
new_root() {
	mkdir -p "$2"
	tar -C "$2" -xf "$1" || fail "could not extract $1"
	printf '#!/bin/sh\nexit 101\n' >"$2/usr/sbin/policy-rc.d"
	chmod 0755 "$2/usr/sbin/policy-rc.d"
	cp /etc/resolv.conf "$2/etc/resolv.conf" 2>/dev/null || true
}

# in_namespace COMMAND...: runs COMMAND in mount and PID namespaces of its own, so that
# whatever it mounts and starts ends with it, whatever becomes of this script.
in_namespace() {
	unshare --mount --pid --fork --propagation private --mount-proc -- "$@"
}

# with_root_mounts ROOT COMMAND...: runs COMMAND in_namespace with the root's own /proc and
# this machine's /dev mounted in ROOT, for what runs chrooted there.
with_root_mounts() {
	# shellcheck disable=SC2016 # expanded by the shell inside the namespace
	in_namespace sh -c 'mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" &&
		shift && exec "$@"' sh "$@"
}

# root_and_namespaces_or_skip WHAT: exits 77 (skipped), saying why, unless this runs as
# root, which WHAT (what the test does) needs, and in_namespace can work there: inside a
# chroot (fresh-debian-ci's root) / is no mount point, so its propagation cannot be made
# private, and systemd-nspawn fails on the same mount. Without private mounts, what the
# test mounts would show up on this machine too.
root_and_namespaces_or_skip() {
	local why
	if ((EUID != 0)); then
		echo "skipped: $1 needs root"
		exit 77
	fi
	if ! why=$(unshare --mount --propagation private true 2>&1); then
		echo "skipped: no mount namespace with private mounts here (a chroot?): $why"
		exit 77
	fi
}

# network_namespace_or_skip: exits 77, saying why, where no network namespace can be made
# (the servers and containers these tests start are reached in one of their own).
network_namespace_or_skip() {
	local why
	if ! why=$(unshare --net true 2>&1); then
		echo "skipped: no network namespace here: $why"
		exit 77
	fi
}
