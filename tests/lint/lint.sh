#!/usr/bin/env bash
# Runs one linter over every file of its kind in the source tree:
#   lint.sh shell|python|manual SOURCE_DIR
# A file is a shell script by its ending (.sh) or its first line (#!... sh or bash); the
# maintainer scripts and autopkgtest's tests are found that way too.
set -euo pipefail
kind=$1
cd "$2"

# The tree's files: git's list in a checkout, so that build folders and node_modules are not
# read; every file below the source folder in an unpacked tarball.
files() {
	if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
		git ls-files --cached --others --exclude-standard
	else
		find . -path ./build -prune -o -name node_modules -prune -o -type f -print | sed 's|^\./||'
	fi
}

# needs PROGRAM PACKAGE: a missing linter fails its test with what to install.
needs() {
	command -v "$1" >/dev/null || { echo "lint: $1 is not installed (apt-get install $2)"; exit 1; }
}

case $kind in
shell)
	needs shellcheck shellcheck
	mapfile -t scripts < <(files | while read -r f; do
		[[ -f $f ]] || continue
		case $f in
		*.sh) echo "$f" ;;
		*) head -n 1 "$f" 2>/dev/null | grep -qE '^#!.*[/ ](ba)?sh( |$)' && echo "$f" ;;
		esac
	done)
	# -x -P SCRIPTDIR: a script's sourced helpers are read from its own folder, so that the
	# variables they set are known.
	shellcheck -x -P SCRIPTDIR "${scripts[@]}"
	echo "shellcheck: ${#scripts[@]} scripts, no finding"
	;;
python)
	needs pyflakes3 pyflakes3
	needs pycodestyle pycodestyle
	mapfile -t modules < <(files | grep -E '\.py$')
	pyflakes3 "${modules[@]}"
	# The tree's line length is 100. Tabs are allowed: the servers' configurations that the
	# hosts write from templates keep the servers' own indentation, inside strings.
	pycodestyle --max-line-length=100 --ignore=W191,E101,W503,W504 "${modules[@]}"
	echo "pyflakes, pycodestyle: ${#modules[@]} modules, no finding"
	;;
manual)
	needs mandoc mandoc
	# Warnings and errors; mandoc's style notes only say that pages it points to are not
	# installed here.
	out=$(mandoc -T lint -W warning docs/*.8 2>&1) || true
	[[ -z $out ]] || { echo "$out"; exit 1; }
	echo "mandoc: no warning"
	;;
*)
	echo "lint.sh: no linter for $kind" >&2
	exit 2
	;;
esac
