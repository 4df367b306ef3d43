#!/usr/bin/env bash
# Runs the static executable alone in an otherwise empty folder made the root with chroot, as
# a web server that confines its CGI programs does, with an empty environment.
#   chroot_run.sh PROGRAM
# Exits 77 (skipped) when not root, since only root may call chroot.
set -euo pipefail
source "$(dirname "$0")/response.sh"
program=$1

# Inside the chroot there is no loader to ask for: the executable must be a static PIE.
headers=$(readelf -hlW "$program")
grep -q 'Type: *DYN' <<<"$headers" || fail "$program is not position-independent"
grep -q 'INTERP' <<<"$headers" && fail "$program asks for a program interpreter"

if ((EUID != 0)); then
	echo "skipped: chroot needs root"
	exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/root"
cp "$program" "$scratch/root/data1"
status=0
env -i "$(command -v chroot)" "$scratch/root" /data1 </dev/null >"$scratch/out" 2>"$scratch/err" || status=$?
check_run "$scratch/out" "$scratch/err" "$status"
echo "PASS: $program alone in a chroot gives the whole response"
