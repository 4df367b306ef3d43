# Sourced by the scripts in this folder.

# require WHAT:PACKAGE ...
# WHAT is a command looked up on PATH, or an absolute path that must exist; PACKAGE is the
# Debian package that provides it, PACKAGE:ARCH for another architecture's. What is missing
# is installed with apt-get when running as root; otherwise the script stops with the line
# to run.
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
		echo "${0##*/}: missing ${missing[*]}; install with: sudo apt-get install ${missing[*]}" >&2
		exit 1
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
	apt-get -qq update
	apt-get -qq install -y --no-install-recommends "${missing[@]}" >/dev/null
}
