#!/usr/bin/env bash
# The node modules client.chromium drives Debian's chromium with (playwright-core), as the
# lock file names them. Installed again only when the lock file is newer than what
# npm last installed; without npm or node, the browser test is skipped (exit 77).
set -euo pipefail
cd "$(dirname "$0")"
for command in node:nodejs npm:npm; do
	if ! command -v "${command%%:*}" >/dev/null 2>&1; then
		echo "skipped: ${command%%:*} is not installed (Debian package ${command#*:})"
		exit 77
	fi
done
if [[ node_modules/.package-lock.json -nt package-lock.json ]]; then
	echo "node_modules is up to date with package-lock.json"
	exit 0
fi
echo "npm ci in $PWD"
exec npm ci --no-audit --no-fund
