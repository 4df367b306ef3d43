#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks what an operator would install.
#   package_test.sh CPACK_CONFIG VERSION STATIC
# CPACK_CONFIG is the build folder's CPackConfig.cmake; STATIC is ON for the static build,
# whose package depends on nothing.
set -euo pipefail
source "$(dirname "$0")/response.sh"
config=$1 version=$2 static=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Packages are made in the scratch folder, so the build folder is left as it was.
if ! cpack --config "$config" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
	cat "$scratch/cpack.log" >&2
	fail "cpack failed"
fi
deb=$scratch/out/data1_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $(basename "$deb"); cpack made: $(ls "$scratch/out")"

# The package holds the program and the folders leading to it, nothing else.
listing=$(dpkg-deb --contents "$deb")
files=$(awk '{print $NF}' <<<"$listing" | sort)
expected_files=$(printf '%s\n' ./usr/ ./usr/lib/ ./usr/lib/cgi-bin/ ./usr/lib/cgi-bin/data1)
[[ $files == "$expected_files" ]] || fail "unexpected file list:"$'\n'"$listing"
grep -Eq '^-rwxr-xr-x root/root .* \./usr/lib/cgi-bin/data1$' <<<"$listing" ||
	fail "data1 is not installed mode 0755, owned by root:"$'\n'"$listing"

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

dpkg-deb --extract "$deb" "$scratch/root"
status=0
"$scratch/root/usr/lib/cgi-bin/data1" </dev/null >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
check_run "$scratch/stdout" "$scratch/stderr" "$status"
echo "PASS: $(basename "$deb"): Depends: ${depends:-(none)}; the unpacked program answers"
