#!/usr/bin/env bash
# Builds the static program for arm64 with the toolchain file, in a scratch folder of its own,
# and runs it on this machine under qemu-user. qemu-aarch64-static is called on the program
# directly, so no binfmt registration is needed.
#   static_arm64.sh CASE SOURCE_DIR WARNINGS_AS_ERRORS VERSION
# CASE is runs_under_qemu (the response, and a write error told) or
# debian_package_depends_on_nothing (the package cpack makes from that build, for arm64).
set -euo pipefail
here=$(dirname "$0")
source "$here/../packaging/response.sh"
source "$here/../packaging/package.sh"
case=$1 source_dir=$2 werror=$3 version=$4

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
[[ -e /usr/lib/aarch64-linux-musl/libc.a ]] || missing+=(musl-dev:arm64)
command -v qemu-aarch64-static >/dev/null || missing+=(qemu-user-static)
if ((${#missing[@]})); then
	[[ " ${missing[*]} " == *" musl-dev:arm64 "* ]] && note=" (after dpkg --add-architecture arm64)"
	fail "the arm64 build needs apt-get install ${missing[*]}${note:-}"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build=$scratch/build
if ! { cmake -S "$source_dir" -B "$build" --toolchain "$source_dir/cmake/aarch64-linux-gnu.cmake" \
	-DCMAKE_BUILD_TYPE=Release -DDATA1_STATIC=ON -DBUILD_TESTING=OFF \
	-DDATA1_WARNINGS_AS_ERRORS="$werror" && cmake --build "$build"; } >"$scratch/log" 2>&1
then
	cat "$scratch/log" >&2
	fail "the arm64 build failed"
fi

# answers PROGRAM: the whole response, status 0 and nothing on standard error.
answers() {
	local status=0
	qemu-aarch64-static "$1" </dev/null >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
	check_run "$scratch/stdout" "$scratch/stderr" "$status"
}

case $case in
runs_under_qemu)
	program=$build/data1
	headers=$(readelf -hldW "$program")
	grep -q 'Machine: *AArch64' <<<"$headers" || fail "$program is not an arm64 executable"
	grep -q 'Type: *DYN' <<<"$headers" || fail "$program is not position-independent"
	grep -q 'INTERP' <<<"$headers" && fail "$program asks for a program interpreter"
	grep -q '(NEEDED)' <<<"$headers" && fail "$program needs a shared library"
	answers "$program"

	status=0
	qemu-aarch64-static "$program" </dev/null >/dev/full 2>"$scratch/stderr" || status=$?
	[[ $status == 1 ]] || fail "stdout on /dev/full: exit status $status, expected 1"
	expected='data1: write error: No space left on device'
	[[ $(cat "$scratch/stderr") == "$expected" && $(wc -l <"$scratch/stderr") == 1 ]] ||
		fail "stdout on /dev/full: standard error was '$(head -c 200 "$scratch/stderr")'"
	echo "PASS: the static arm64 build answers under qemu and tells a write error"
	;;
debian_package_depends_on_nothing)
	deb=$(make_package "$build/CPackConfig.cmake" "$scratch/packages")
	[[ $(basename "$deb") == "data1_${version}_arm64.deb" ]] ||
		fail "cpack made $(basename "$deb"), expected data1_${version}_arm64.deb"
	architecture=$(dpkg-deb --field "$deb" Architecture)
	[[ $architecture == arm64 ]] || fail "Architecture: $architecture, expected arm64"
	depends=$(dpkg-deb --field "$deb" Depends)
	[[ -z $depends ]] || fail "the static arm64 package depends on: $depends"
	lint=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian:"$'\n'"$lint"
	dpkg-deb --extract "$deb" "$scratch/root"
	answers "$scratch/root/usr/lib/cgi-bin/data1"
	echo "PASS: $(basename "$deb") depends on nothing, lintian clean, and its program answers under qemu"
	;;
*)
	fail "unknown case $case"
	;;
esac
