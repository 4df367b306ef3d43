#!/usr/bin/env bash
# The contract tests, built for another architecture with its static preset and run on this
# machine under qemu-user: on s390x, a big-endian machine, they catch a FastCGI parse written
# for little-endian machines only (a 16-bit field read as a word and its bytes swapped), which
# every run on x86-64 passes.
#   contract_under_qemu.sh ARCH QEMU TRIPLET SOURCE_DIR BUILD WARNINGS_AS_ERRORS
# QEMU is qemu's name for the architecture, TRIPLET the cross compiler's (the tests link
# against its glibc and Debian's libgtest-dev:ARCH; the program itself is the static one).
#
# ctest runs each test program under qemu (CMake's cross-compiling emulator), but the tests
# start the program themselves, so the kernel must know to hand such a file to qemu: a
# binfmt_misc handler. It is registered in a user namespace of this script's own, whose
# binfmt_misc is its own too (Linux 6.7 and later): the machine's is left as it is.
set -euo pipefail
here=$(dirname "$0")
source "$here/../packaging/response.sh"
arch=$1 qemu=$2 triplet=$3 source_dir=$4 build=$5 werror=$6

handler=/usr/lib/binfmt.d/qemu-$qemu.conf
if [[ ! -e $handler ]] || ! command -v "qemu-$qemu-static" >/dev/null; then
	fail "the $arch contract run needs apt-get install qemu-user-static"
fi
[[ -e /usr/lib/$triplet/libgtest.a ]] ||
	fail "the $arch contract run needs apt-get install libgtest-dev:$arch"

mkdir -p "$build"
# Linux makes no user namespace for a process in a chroot (fresh-debian-ci's root), and
# before 6.7 none has a binfmt_misc of its own: then the run cannot be made here without the
# machine's binfmt, and is skipped (77), saying why.
if ! unshare --user --map-root-user --mount \
	mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>"$build/unshare.log"; then
	echo "SKIP: no user namespace with a binfmt_misc of its own here: $(cat "$build/unshare.log")"
	exit 77
fi

if ! { cmake -S "$source_dir" --preset "static-$arch" -B "$build" -DBUILD_TESTING=ON \
	-DDATA1_TEST_HOSTS=OFF -DDATA1_TEST_PACKAGING=OFF -DDATA1_TEST_CROSS=OFF -DDATA1_TEST_LINT=OFF \
	"-DCMAKE_CROSSCOMPILING_EMULATOR=qemu-$qemu-static;-L;/usr/$triplet" \
	-DDATA1_WARNINGS_AS_ERRORS="$werror" && cmake --build "$build" --parallel 4; } >"$build.log" 2>&1
then
	tail -n 40 "$build.log" >&2
	fail "the $arch contract build failed (log: $build.log)"
fi

# shellcheck disable=SC2016 # expanded by the shell inside the namespace
unshare --user --map-root-user --mount bash -euc '
	mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
	cat "$1" >/proc/sys/fs/binfmt_misc/register
	ctest --test-dir "$2" --label-regex contract --parallel 4 --output-on-failure
' contract "$handler" "$build"
