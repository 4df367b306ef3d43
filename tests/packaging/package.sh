# shellcheck shell=bash
# Sourced by the packaging tests, after response.sh.

# make_package CPACK_CONFIG OUT_DIR: makes the Debian package with cpack into OUT_DIR, so the
# build folder is left as it was, and prints the path of the one .deb made.
make_package() {
	local debs
	if ! cpack --config "$1" -G DEB -B "$2" >"$2.log" 2>&1; then
		cat "$2.log" >&2
		fail "cpack failed"
	fi
	debs=("$2"/data1_*.deb)
	if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
		fail "cpack made no single data1_*.deb: $(ls "$2")"
	fi
	echo "${debs[0]}"
}
