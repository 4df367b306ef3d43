#!/usr/bin/env bash
# Runs a command in a Debian root made by hosts_root.sh, chrooted, with the source tree and
# the build folder at the same paths as here (bound into the root), the root's own /proc and
# this machine's /dev, in mount and PID namespaces of its own: what the command starts ends
# with it. The shell stays the namespace's PID 1 and reaps the processes orphaned there, as
# init does on a machine: the tests look for what outlived a server, and a server's workers
# left as zombies under the command itself would count. The root shares this machine's
# network, as the tests' servers on loopback need.
#   in_root.sh FOLDER SOURCE_DIR BUILD_DIR COMMAND...
# Exits 77 (skipped) where that cannot be done (not root, no private mounts).
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/root.sh"
folder=$1 source_dir=$2 build_dir=$3
shift 3

root_and_namespaces_or_skip "running a test in a Debian root"
[[ -x $folder/bin/sh ]] || fail "no root in $folder (its fixture makes it)"
mkdir -p "$folder/$source_dir" "$folder/$build_dir"
# shellcheck disable=SC2016 # expanded by the shell inside the namespace
in_namespace sh -c 'root=$1 source=$2 build=$3 && shift 3 &&
	mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
	mount --bind "$source" "$root/$source" && mount --bind "$build" "$root/$build" &&
	chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
		HOME=/root LANG=C.UTF-8 TMPDIR=/tmp "$@"' sh "$folder" "$source_dir" "$build_dir" "$@"
