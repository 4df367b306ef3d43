# shellcheck shell=bash
# Sourced by the tests that run scripts/ from copies of the source tree.

# copy_tree SOURCE_DIR FOLDER: the tree without its builds and history into FOLDER, which
# then builds in a build/ of its own. A copy has no commit to date its packages by: the
# caller sets SOURCE_DATE_EPOCH (source_date_epoch).
copy_tree() {
	mkdir -p "$2"
	tar -C "$1" --exclude=./build --exclude=./.git --exclude=node_modules -cf - . | tar -C "$2" -xf -
}

# source_date_epoch SOURCE_DIR: SOURCE_DATE_EPOCH if set, else the tree's last commit's date.
source_date_epoch() {
	echo "${SOURCE_DATE_EPOCH:-$(git -c safe.directory="$1" -C "$1" log -1 --format=%ct 2>/dev/null ||
		date +%s)}"
}
