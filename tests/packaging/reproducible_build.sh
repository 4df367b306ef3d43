#!/usr/bin/env bash
# Builds the program twice from copies of the source at two different paths, into two different
# build folders, and compares the executables byte for byte, then the Debian packages made
# from them: a path, date or host that leaks into either shows up as a difference.
#   reproducible_build.sh SOURCE_DIR CXX_COMPILER BUILD_TYPE STATIC
set -euo pipefail
here=$(dirname "$0")
source "$here/response.sh"
source "$here/package.sh"
source_dir=$1 compiler=$2 build_type=$3 static=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Paths of different lengths, so that even a padded or truncated path would move bytes.
sources=("$scratch/a" "$scratch/second/source")
builds=("$scratch/b" "$scratch/another/build")
for i in 0 1; do
	mkdir -p "${sources[i]}"
	cp -R "$source_dir/CMakeLists.txt" "$source_dir/cmake" "$source_dir/src" "$source_dir/deploy" \
		"$source_dir/debian" "$source_dir/docs" "$source_dir/README.md" \
		"${sources[i]}/"
	if ! { cmake -S "${sources[i]}" -B "${builds[i]}" -DBUILD_TESTING=OFF \
		-DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$build_type" \
		-DDATA1_STATIC="$static" && cmake --build "${builds[i]}"; } >"$scratch/log" 2>&1
	then
		cat "$scratch/log" >&2
		fail "the build in ${builds[i]} failed"
	fi
done
first=${builds[0]}/data1 second=${builds[1]}/data1
if ! cmp "$first" "$second"; then
	cmp -l "$first" "$second" | head -20 >&2 || true
	fail "two builds of the same source differ (DATA1_STATIC=$static, $build_type)"
fi

# The copies are no git checkouts, so the date a commit would give is set here.
export SOURCE_DATE_EPOCH=1797800000
first=$(make_package "${builds[0]}/CPackConfig.cmake" "$scratch/packages-a")
# A second apart, so that any date taken from the clock differs.
sleep 1
second=$(make_package "${builds[1]}/CPackConfig.cmake" "$scratch/packages-b")
cmp "$first" "$second" || fail "two packages of the same source differ (DATA1_STATIC=$static)"
echo "PASS: $build_type build with DATA1_STATIC=$static, and its package, byte-identical from two places"
