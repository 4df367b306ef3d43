# Sourced by the scripts in this folder.

# require WHAT:PACKAGE ...
# WHAT is a command looked up on PATH, or an absolute path that must exist; PACKAGE is the
# Debian package that provides it. What is missing is installed with apt-get when running
# as root; otherwise the script stops with the line to run.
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
	apt-get -qq update
	apt-get -qq install -y --no-install-recommends "${missing[@]}" >/dev/null
}
