#!/usr/bin/env bash
# The node modules the client tests use (playwright-core, which drives Debian's chromium,
# and fastcgi-client), as the lock file names them, installed in FOLDER/node_modules (the
# build folder's, so that the source tree gets none):
#   npm_ci.sh FOLDER
# Installed again only when the lock file is newer than what npm last installed there;
# without npm or node, those tests are skipped (exit 77).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
folder=$1
for command in node:nodejs npm:npm; do
	if ! command -v "${command%%:*}" >/dev/null 2>&1; then
		echo "skipped: ${command%%:*} is not installed (Debian package ${command#*:})"
		exit 77
	fi
done
if [[ $folder/node_modules/.package-lock.json -nt $here/package-lock.json ]]; then
	echo "$folder/node_modules is up to date with package-lock.json"
	exit 0
fi
mkdir -p "$folder"
cp "$here/package.json" "$here/package-lock.json" "$folder/"
echo "npm ci in $folder"
cd "$folder"
exec npm ci --no-audit --no-fund
