#!/usr/bin/env bash
# Runs the contract tests again and again on a machine made busy, as a shared build machine or
# a buildd is: every CPU kept busy by a loop of its own, and with -s a second copy of the
# same tests running beside them. Stops at the first failure, naming the test and keeping
# its output.
#   tests/stress.sh [-n ROUNDS] [-s] [-j JOBS]
#   -n ROUNDS  how many runs in a row must pass (default 50)
#   -s         a second copy of the contract tests runs beside, round after round
#   -j JOBS    ctest's parallel tests (default: the CPUs, nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=50 second=false jobs=$(nproc)
while getopts n:sj: option; do
	case $option in
	n) rounds=$OPTARG ;;
	s) second=true ;;
	j) jobs=$OPTARG ;;
	*) sed -n '2,9s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
	esac
done

echo "stress: building the dev preset"
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$jobs" >/dev/null

work=$(mktemp -d /tmp/data1-stress-XXXXXX)
pids=()
cleanup() {
	for pid in "${pids[@]}"; do
		kill -- "$pid" 2>/dev/null || true
	done
	wait 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

# failed LOG WHAT: ctest's whole output, then what failed, last.
failed() {
	cat "$1"
	echo "stress: $2, load $(cut -d' ' -f1 /proc/loadavg):"
	sed -n '/tests FAILED:/,$p' "$1" | sed 1d
	exit 1
}

cpus=$(nproc)
echo "stress: a busy loop on each of $cpus CPUs"
for ((i = 0; i < cpus; ++i)); do
	bash -c 'while :; do :; done' &
	pids+=($!)
done

# ctest keeps its logs in the build folder; the second copy runs the same tests from a copy of
# it, so that the two runs do not write over each other's.
if $second; then
	cp -a build/dev "$work/second"
	echo "stress: a second copy of the contract tests beside, log in $work/second.log"
	trap 'failed "$work/second.log" "the second copy failed"' USR1
	# A session of its own, so that its ctest and their tests end with it.
	# shellcheck disable=SC2016 # expanded by that bash, from its arguments
	setsid bash -c 'while ctest --test-dir "$1" -L contract -j"$2" --output-on-failure \
		>"$1.log" 2>&1; do :; done; kill -USR1 "$3"' second "$work/second" "$jobs" $$ &
	pids+=(-$!)
fi

for ((round = 1; round <= rounds; ++round)); do
	start=$SECONDS
	ctest --preset dev -L contract -j"$jobs" --output-on-failure >"$work/round.log" 2>&1 ||
		failed "$work/round.log" "round $round of $rounds failed, after $((round - 1)) in a row passed"
	echo "stress: round $round of $rounds passed in $((SECONDS - start)) s, load $(cut -d' ' -f1 /proc/loadavg)"
done
echo "stress: $rounds rounds in a row passed"
