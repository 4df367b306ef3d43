#!/usr/bin/env bash
# One row of the cross table: the static build for a Debian architecture, made with its
# preset in BUILD (kept between runs, so that a musl made from source is made once), run on
# this machine under qemu-user as a CGI program and as a FastCGI responder, and its Debian
# package. qemu is called on the program directly: no binfmt registration is needed.
#   static_build.sh ARCH QEMU CPU MACHINE BYTE_ORDER SOURCE_DIR BUILD WARNINGS_AS_ERRORS
# QEMU is qemu's name for the architecture, CPU the processor it emulates (- for its
# default), MACHINE and BYTE_ORDER what readelf must say of the program.
set -euo pipefail
here=$(dirname "$0")
source "$here/../packaging/response.sh"
source "$here/../packaging/package.sh"
arch=$1 qemu=$2 cpu=$3 machine=$4 byte_order=$5 source_dir=$6 build=$7 werror=$8

run=("qemu-$qemu-static")
[[ $cpu == - ]] || run+=(-cpu "$cpu")
command -v "${run[0]}" >/dev/null || fail "the $arch build runs under ${run[0]}: apt-get install qemu-user-static"

mkdir -p "$build"
if ! { cmake -S "$source_dir" --preset "static-$arch" -B "$build" \
	-DDATA1_WARNINGS_AS_ERRORS="$werror" && cmake --build "$build"; } >"$build.log" 2>&1
then
	tail -n 40 "$build.log" >&2
	fail "the $arch build failed (log: $build.log)"
fi
program=$build/data1

scratch=$(mktemp -d)
holder=
trap '[[ -z $holder ]] || kill "$holder" 2>/dev/null; rm -rf "$scratch"' EXIT

# program_run [VAR=VALUE...]: runs the program under qemu with those variables, its
# standard output and error into the scratch folder; sets status.
program_run() {
	status=0
	env "$@" "${run[@]}" "$program" >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
}

headers=$(readelf -hldW "$program")
grep -Eq "Machine: +$machine\$" <<<"$headers" || fail "$program is not a $machine executable"
grep -Eq "Data: .*$byte_order endian" <<<"$headers" || fail "$program is not $byte_order-endian"
grep -q 'Type: *DYN' <<<"$headers" || fail "$program is not position-independent"
grep -q 'INTERP' <<<"$headers" && fail "$program names a program interpreter: $(grep -A1 INTERP <<<"$headers")"
grep -q '(NEEDED)' <<<"$headers" && fail "$program needs a shared library"
echo "ok: a static PIE for $machine, $byte_order-endian, no interpreter, no library"

program_run </dev/null
check_run "$scratch/stdout" "$scratch/stderr" "$status"
echo "ok: the bytes of tests/cgi-response"

# A piped body: CONTENT_LENGTH bytes are read and no more; the rest is the pipe's still.
# (lastpipe: the run's status is this shell's.)
shopt -s lastpipe
printf 'abcdefgh' | {
	program_run CONTENT_LENGTH=3 REQUEST_METHOD=POST
	cat >"$scratch/rest"
}
check_run "$scratch/stdout" "$scratch/stderr" "$status"
[[ $(cat "$scratch/rest") == defgh ]] || fail "after a 3-byte body the pipe held '$(cat "$scratch/rest")', expected 'defgh'"
echo "ok: a piped body of CONTENT_LENGTH bytes read, nothing past it"

# A host that keeps its end of the pipe open and never sends the body it announced.
mkfifo "$scratch/held"
sleep 120 >"$scratch/held" &
holder=$!
status=0
CONTENT_LENGTH=10 timeout 20 "${run[@]}" "$program" <"$scratch/held" >"$scratch/stdout" \
	2>"$scratch/stderr" || status=$?
[[ $status == 124 ]] && fail "a held pipe without the body: still waiting after 20 s"
check_run "$scratch/stdout" "$scratch/stderr" "$status"
kill "$holder"
holder=
echo "ok: a held pipe without the body ends within the bound"

status=0
"${run[@]}" "$program" </dev/null >&- 2>"$scratch/stderr" || status=$?
[[ $status == 1 ]] || fail "stdout closed: exit status $status, expected 1"
[[ $(cat "$scratch/stderr") == 'data1: write error: Bad file descriptor' ]] ||
	fail "stdout closed: standard error was '$(head -c 200 "$scratch/stderr")'"
echo "ok: stdout closed, status 1 and one line on standard error"

python3 "$here/fastcgi_request.py" "${run[@]}" "$program" || fail "the FastCGI request (above)"

# The package for a device, as an operator makes it from the build folder.
deb=$(make_package "$build/CPackConfig.cmake" "$scratch/packages")
[[ $deb == *_"$arch".deb ]] || fail "cpack made $(basename "$deb"), not a package for $arch"
[[ $(dpkg-deb --field "$deb" Architecture) == "$arch" ]] ||
	fail "Architecture: $(dpkg-deb --field "$deb" Architecture), expected $arch"
depends=$(dpkg-deb --field "$deb" Depends)
[[ -z $depends ]] || fail "the static package depends on: $depends"
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian:"$'\n'"$lint"
dpkg-deb --extract "$deb" "$scratch/root"
program=$scratch/root/usr/lib/cgi-bin/data1
program_run </dev/null
check_run "$scratch/stdout" "$scratch/stderr" "$status"
echo "ok: $(basename "$deb") depends on nothing, lintian clean, and its program answers"

echo "PASS: the static $arch build"
