# shellcheck shell=bash
# Sourced by the scripts in this folder.

# require WHAT:PACKAGE ...
# WHAT is a command looked up on PATH, or an absolute path that must exist; PACKAGE is the
# Debian package that provides it, PACKAGE:ARCH for another architecture's. What is missing
# is installed with apt-get when running as root; otherwise it is noted, and require_done,
# after the script's last require, stops with the one line that installs all of it.
required_missing=()
require() {
	local item what missing=()
	for item in "$@"; do
		what=${item%%:*}
		if [[ $what == /* ]]; then
			[[ -e $what ]] && continue
		else
			command -v "$what" >/dev/null 2>&1 && continue
		fi
		[[ " ${missing[*]} " == *" ${item#*:} "* ]] || missing+=("${item#*:}")
	done
	((${#missing[@]})) || return 0

	if ((EUID != 0)); then
		for item in "${missing[@]}"; do
			[[ " ${required_missing[*]} " == *" $item "* ]] || required_missing+=("$item")
		done
		return 0
	fi
	echo "${0##*/}: installing ${missing[*]} with apt-get" >&2
	export DEBIAN_FRONTEND=noninteractive
	# A package named PACKAGE:ARCH is another architecture's (the cross build's libc):
	# dpkg must know that architecture before apt-get can find it.
	local package arch
	for package in "${missing[@]}"; do
		[[ $package == *:* ]] || continue
		arch=${package#*:}
		if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
			echo "${0##*/}: adding the $arch architecture to dpkg" >&2
			dpkg --add-architecture "$arch"
		fi
	done
	# Installing a web server on Debian starts it on port 80, and enables it for every boot.
	# A policy-rc.d that says no (101) keeps invoke-rc.d and deb-systemd-invoke from starting
	# any service while this installs; it is put there only when the machine has none of its
	# own, and removed again on the way out.
	local policy=/usr/sbin/policy-rc.d placed=
	if [[ ! -e $policy ]]; then
		printf '#!/bin/sh\n# Placed by data1'"'"'s scripts while they install packages.\nexit 101\n' >"$policy"
		chmod 0755 "$policy"
		placed=1
	fi
	local status=0 before
	before=$(dpkg-query -W -f '${Package}\n' | sort)
	# Another apt-get may hold dpkg's lock (an unattended upgrade, a second build): wait for it.
	apt-get -qq -o DPkg::Lock::Timeout=600 update &&
		apt-get -qq -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
			"${missing[@]}" >/dev/null || status=$?
	[[ -z $placed ]] || rm -f "$policy"
	((status == 0)) || return "$status"
	# The servers' postinst scripts enabled their units for the next boot all the same. The
	# tests start servers of their own; leave none of the new ones to start at boot. systemd's
	# own packages keep theirs.
	local new unit units=()
	new=$(comm -13 <(echo "$before") <(dpkg-query -W -f '${Package}\n' | sort) |
		grep -Ev '^(systemd|udev|dbus|libpam-systemd|libnss-systemd)' || true)
	for package in $new; do
		for unit in $(dpkg -L "$package" 2>/dev/null |
			grep -E '^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket|timer)$' || true); do
			[[ $(systemctl is-enabled "${unit##*/}" 2>/dev/null) == enabled ]] && units+=("${unit##*/}")
		done
	done
	# One the machine's own policy-rc.d let start (h2o's takes port 80) is stopped too.
	if ((${#units[@]})); then
		echo "${0##*/}: stopping ${units[*]} and disabling them at boot: the scripts start" \
			"servers of their own" >&2
		systemctl disable --now --quiet "${units[@]}" 2>/dev/null || true
	fi
}

# require_done: as another user than root, stops with the line that installs everything the
# requires before found missing: the other architectures added to dpkg first, without which
# apt-get finds no PACKAGE:ARCH.
require_done() {
	((${#required_missing[@]})) || return 0
	local package arch line=() added
	added=$(dpkg --print-foreign-architectures 2>/dev/null || true)
	for package in "${required_missing[@]}"; do
		[[ $package == *:* ]] || continue
		arch=${package#*:}
		[[ $'\n'$added$'\n' == *$'\n'"$arch"$'\n'* ]] && continue
		line+=("sudo dpkg --add-architecture $arch &&")
		added+=$'\n'$arch
	done
	((${#line[@]} == 0)) || line+=("sudo apt-get update &&")
	line+=("sudo apt-get install ${required_missing[*]}")
	echo "${0##*/}: missing ${required_missing[*]}; install with: ${line[*]}" >&2
	exit 1
}
