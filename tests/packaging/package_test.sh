#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks what an operator would install,
# and that lintian, Debian's own review, finds nothing wrong with it.
#   package_test.sh CPACK_CONFIG VERSION STATIC SOURCE_DIR
# CPACK_CONFIG is the build folder's CPackConfig.cmake; STATIC is ON for the static build,
# whose package, data1-static, depends on nothing and takes data1's place.
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/package.sh"
config=$1 version=$2 static=$3 source_dir=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
deb=$(make_package "$config" "$scratch/out")
if [[ $static == ON ]]; then name=data1-static; else name=data1; fi

# What the package installs from deploy/: each server's configuration, for the program run
# per request and for its FastCGI mode (the build folder's list, deploy/FILE:PATH under
# /etc), and the systemd units of the FastCGI socket. deploy/FILE:PATH, PATH relative to
# the root.
mapfile -t deployed < <(sed 's|:|:etc/|' "$(dirname "$config")/data1-server-files")
((${#deployed[@]} >= 7)) || fail "the build folder lists ${#deployed[@]} server files"
deployed+=(data1.socket:usr/lib/systemd/system/data1.socket
	data1.service:usr/lib/systemd/system/data1.service)

# Those, the program, the documents, lintian's overrides, and the folders leading to them.
listing=$(dpkg-deb --contents "$deb")
files=$(awk '{print $NF}' <<<"$listing" | sort)
expected_files=(./usr/ ./usr/lib/ ./usr/lib/cgi-bin/ ./usr/lib/cgi-bin/data1
	./usr/lib/systemd/ ./usr/lib/systemd/system/
	./usr/share/ ./usr/share/doc/ "./usr/share/doc/$name/" "./usr/share/doc/$name/changelog.gz"
	"./usr/share/doc/$name/copyright" "./usr/share/doc/$name/README.md.gz"
	./usr/share/man/ ./usr/share/man/man8/ ./usr/share/man/man8/data1.8.gz
	./usr/share/lintian/ ./usr/share/lintian/overrides/ "./usr/share/lintian/overrides/$name")
# Each server file's folders under /etc.
for pair in "${deployed[@]}"; do
	folder=${pair#*:}
	while [[ $folder == */* ]]; do
		folder=${folder%/*}
		expected_files+=("./$folder/")
	done
done
mapfile -t expected_files < <(printf '%s\n' "${expected_files[@]}" | sort -u)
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
[[ $(field Package) == "$name" ]] || fail "Package: $(field Package), expected $name"
# The static build's package stands in for data1, and the two are never installed together.
for relation in Conflicts Replaces Provides; do
	if [[ $static == ON ]]; then
		[[ $(field $relation) == data1 ]] || fail "$relation: '$(field $relation)', expected data1"
	else
		[[ -z $(field $relation) ]] || fail "$relation: $(field $relation)"
	fi
done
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

lint=$(lintian --pedantic --fail-on error,warning,pedantic "$deb" 2>&1) || fail "lintian:"$'\n'"$lint"

# The maintainer scripts are the source package's, less debhelper's placeholder.
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$scratch" ./postinst ./prerm ./postrm
for script in postinst prerm postrm; do
	[[ -x $scratch/$script ]] || fail "the package's $script is not executable"
	grep -vx '#DEBHELPER#' "$source_dir/debian/data1.$script" | cat -s | cmp -s - "$scratch/$script" ||
		fail "the package's $script is not debian/data1.$script"
done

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
cp "$scratch/root/usr/lib/systemd/system/data1.socket" "$scratch/units/"
program_line='ExecStart=/usr/lib/cgi-bin/data1'
grep -qx "$program_line" "$scratch/root/usr/lib/systemd/system/data1.service" ||
	fail "data1.service has no line $program_line"
sed "s|^$program_line\$|ExecStart=$scratch/root/usr/lib/cgi-bin/data1|" \
	"$scratch/root/usr/lib/systemd/system/data1.service" >"$scratch/units/data1.service"
# It exits 0 on a misspelt or unknown setting, which it only warns about: any word from it fails.
# Documentation=man:data1(8) is looked up with man, in the unpacked package's pages.
verify=$(cd "$scratch/units" && MANPATH=$scratch/root/usr/share/man \
	systemd-analyze verify ./data1.socket ./data1.service 2>&1) ||
	fail "systemd-analyze verify:"$'\n'"$verify"
[[ -z $verify ]] || fail "systemd-analyze verify:"$'\n'"$verify"
# The manual page as man shows it on an 80-column terminal, with every warning on: none.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$scratch/root/usr/share/man/man8/data1.8.gz" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man --warnings on data1.8.gz:"$'\n'"$warnings"
changelog_version=$(zcat "$scratch/root/usr/share/doc/$name/changelog.gz" |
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
