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

# What the package installs from deploy/: each server's configuration, for the program run
# per request and for its FastCGI mode, and the systemd units of the FastCGI socket.
# deploy/FILE:PATH, PATH relative to the root.
deployed=(lighttpd.conf:etc/lighttpd/conf-available/50-data1.conf
	apache2.conf:etc/apache2/conf-available/data1.conf
	nginx.conf:etc/nginx/snippets/data1.conf
	lighttpd-fastcgi.conf:etc/lighttpd/conf-available/50-data1-fastcgi.conf
	apache2-fastcgi.conf:etc/apache2/conf-available/data1-fastcgi.conf
	nginx-fastcgi.conf:etc/nginx/snippets/data1-fastcgi.conf
	caddy-fastcgi.caddy:etc/caddy/data1-fastcgi.caddy
	data1.socket:lib/systemd/system/data1.socket
	data1.service:lib/systemd/system/data1.service)

# Those, the program, the copyright file, the changelog and lintian's overrides, and the
# folders leading to them.
listing=$(dpkg-deb --contents "$deb")
files=$(awk '{print $NF}' <<<"$listing" | sort)
expected_files=(./etc/ ./etc/apache2/ ./etc/apache2/conf-available/ ./etc/caddy/ ./etc/lighttpd/
	./etc/lighttpd/conf-available/ ./etc/nginx/ ./etc/nginx/snippets/
	./lib/ ./lib/systemd/ ./lib/systemd/system/
	./usr/ ./usr/lib/ ./usr/lib/cgi-bin/ ./usr/lib/cgi-bin/data1
	./usr/share/ ./usr/share/doc/ ./usr/share/doc/data1/ ./usr/share/doc/data1/changelog.gz
	./usr/share/doc/data1/copyright
	./usr/share/lintian/ ./usr/share/lintian/overrides/ ./usr/share/lintian/overrides/data1)
for pair in "${deployed[@]}"; do
	expected_files+=("./${pair#*:}")
done
[[ $files == "$(printf '%s\n' "${expected_files[@]}" | sort)" ]] ||
	fail "unexpected file list:"$'\n'"$listing"
grep -Eq '^-rwxr-xr-x root/root .* \./usr/lib/cgi-bin/data1$' <<<"$listing" ||
	fail "data1 is not installed mode 0755, owned by root:"$'\n'"$listing"

# dpkg keeps an operator's edits of the server configurations only if they are conffiles. The
# units are not: an operator changes them with drop-ins under /etc/systemd/system.
conffiles=$(dpkg-deb --info "$deb" conffiles)
expected_conffiles=$(for pair in "${deployed[@]}"; do
	if [[ ${pair#*:} == etc/* ]]; then echo "/${pair#*:}"; fi
done)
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
for pair in "${deployed[@]}"; do
	cmp "$source_dir/deploy/${pair%%:*}" "$scratch/root/${pair#*:}" ||
		fail "/${pair#*:} is not deploy/${pair%%:*}"
done

# systemd reads the units as the package installs them, with no complaint. They name
# /usr/lib/cgi-bin/data1, which this machine need not have: verify copies that name the
# unpacked program instead, with every other line as shipped.
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (Debian package systemd)"
mkdir "$scratch/units"
cp "$scratch/root/lib/systemd/system/data1.socket" "$scratch/units/"
program_line='ExecStart=/usr/lib/cgi-bin/data1'
grep -qx "$program_line" "$scratch/root/lib/systemd/system/data1.service" ||
	fail "data1.service has no line $program_line"
sed "s|^$program_line\$|ExecStart=$scratch/root/usr/lib/cgi-bin/data1|" \
	"$scratch/root/lib/systemd/system/data1.service" >"$scratch/units/data1.service"
# It exits 0 on a misspelt or unknown setting, which it only warns about: any word from it fails.
verify=$(cd "$scratch/units" && systemd-analyze verify ./data1.socket ./data1.service 2>&1) ||
	fail "systemd-analyze verify:"$'\n'"$verify"
[[ -z $verify ]] || fail "systemd-analyze verify:"$'\n'"$verify"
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
