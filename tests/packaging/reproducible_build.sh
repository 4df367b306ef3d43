#!/usr/bin/env bash
# Builds the program twice from copies of the source at two different paths, into two different
# build folders, and compares the executables byte for byte: a path, date or host that leaks
# into the binary shows up as a difference.
#   reproducible_build.sh SOURCE_DIR CXX_COMPILER BUILD_TYPE STATIC
set -euo pipefail
source "$(dirname "$0")/response.sh"
source_dir=$1 compiler=$2 build_type=$3 static=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Paths of different lengths, so that even a padded or truncated path would move bytes.
sources=("$scratch/a" "$scratch/second/source")
builds=("$scratch/b" "$scratch/another/build")
for i in 0 1; do
	mkdir -p "${sources[i]}"
	cp -R "$source_dir/CMakeLists.txt" "$source_dir/cmake" "$source_dir/src" "${sources[i]}/"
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
echo "PASS: $build_type build with DATA1_STATIC=$static is byte-identical from two places"
