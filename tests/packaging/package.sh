# shellcheck shell=bash
# Sourced by the packaging tests, after response.sh.

# make_package CPACK_CONFIG OUT_DIR: makes the Debian package with cpack into OUT_DIR, so the
# build folder is left as it was, and prints the path of the one .deb made (data1-static_*.deb
# for the static build).
make_package() {
	local debs
	if ! cpack --config "$1" -G DEB -B "$2" >"$2.log" 2>&1; then
		cat "$2.log" >&2
		fail "cpack failed"
	fi
	mapfile -t debs < <(find "$2" -maxdepth 1 \( -name 'data1_*.deb' -o -name 'data1-static_*.deb' \))
	if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
		fail "cpack made no single data1_*.deb or data1-static_*.deb: $(ls "$2")"
	fi
	echo "${debs[0]}"
}
