#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks what an operator would install,
# and that lintian, Debian's own review, finds nothing wrong with it.
#   package_test.sh CPACK_CONFIG VERSION STATIC SOURCE_DIR
# CPACK_CONFIG is the build folder's CPackConfig.cmake; STATIC is ON for the static build,
# whose package depends on nothing.
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/package.sh"
config=$1 version=$2 static=$3 source_dir=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
deb=$(make_package "$config" "$scratch/out")

# The program, each server's configuration, the copyright file and the changelog, and the
# folders leading to them; the static build's lintian override besides.
listing=$(dpkg-deb --contents "$deb")
files=$(awk '{print $NF}' <<<"$listing" | sort)
expected_files=(./etc/ ./etc/apache2/ ./etc/apache2/conf-available/
	./etc/apache2/conf-available/data1.conf ./etc/lighttpd/ ./etc/lighttpd/conf-available/
	./etc/lighttpd/conf-available/50-data1.conf ./etc/nginx/ ./etc/nginx/snippets/
	./etc/nginx/snippets/data1.conf ./usr/ ./usr/lib/ ./usr/lib/cgi-bin/ ./usr/lib/cgi-bin/data1
	./usr/share/ ./usr/share/doc/ ./usr/share/doc/data1/ ./usr/share/doc/data1/changelog.gz
	./usr/share/doc/data1/copyright)
[[ $static == ON ]] && expected_files+=(./usr/share/lintian/ ./usr/share/lintian/overrides/
	./usr/share/lintian/overrides/data1)
[[ $files == "$(printf '%s\n' "${expected_files[@]}" | sort)" ]] ||
	fail "unexpected file list:"$'\n'"$listing"
grep -Eq '^-rwxr-xr-x root/root .* \./usr/lib/cgi-bin/data1$' <<<"$listing" ||
	fail "data1 is not installed mode 0755, owned by root:"$'\n'"$listing"

# dpkg keeps an operator's edits of the three configurations only if they are conffiles.
conffiles=$(dpkg-deb --info "$deb" conffiles)
expected_conffiles=$(printf '%s\n' /etc/lighttpd/conf-available/50-data1.conf \
	/etc/apache2/conf-available/data1.conf /etc/nginx/snippets/data1.conf)
[[ $conffiles == "$expected_conffiles" ]] || fail "conffiles:"$'\n'"$conffiles"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == data1 ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), expected $version"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
# A summary line and at least one line of long description.
(($(field Description | wc -l) >= 2)) || fail "Description has no long text: $(field Description)"
depends=$(field Depends)
if [[ $static == ON ]]; then
	[[ -z $depends ]] || fail "the static build's package depends on: $depends"
else
	[[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "Depends: '$depends', expected libc6 alone"
fi

lint=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian:"$'\n'"$lint"

dpkg-deb --extract "$deb" "$scratch/root"
# The same files as deploy/, which the host tests start.
for pair in lighttpd.conf:lighttpd/conf-available/50-data1.conf \
	apache2.conf:apache2/conf-available/data1.conf nginx.conf:nginx/snippets/data1.conf; do
	cmp "$source_dir/deploy/${pair%%:*}" "$scratch/root/etc/${pair#*:}" ||
		fail "/etc/${pair#*:} is not deploy/${pair%%:*}"
done
changelog_version=$(zcat "$scratch/root/usr/share/doc/data1/changelog.gz" |
	dpkg-parsechangelog --file - --show-field Version)
[[ $changelog_version == "$version" ]] ||
	fail "the changelog's latest entry is for $changelog_version, the package is $version"

# Every file is dated SOURCE_DATE_EPOCH, by default the commit's date (a source tree that is
# no git checkout has none to compare with).
epoch=${SOURCE_DATE_EPOCH:-$(git -c safe.directory="$source_dir" -C "$source_dir" \
	log -1 --format=%ct 2>/dev/null || true)}
if [[ -n $epoch ]]; then
	dates=$(find "$scratch/root" -mindepth 1 -printf '%Ts %P\n' | grep -v "^$epoch " || true)
	[[ -z $dates ]] || fail "not dated $epoch (the commit's date):"$'\n'"$dates"
fi

status=0
"$scratch/root/usr/lib/cgi-bin/data1" </dev/null >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
check_run "$scratch/stdout" "$scratch/stderr" "$status"
echo "PASS: $(basename "$deb"): Depends: ${depends:-(none)}; lintian clean; the unpacked program answers"
