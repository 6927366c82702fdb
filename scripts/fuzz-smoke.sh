#!/usr/bin/env bash
# A short fuzzing run of every target, for the test command: the targets
# run at once, each for at most SECONDS (default 60) over a scratch copy of
# its committed seed corpus. Any crash, leak, timeout or sanitizer report
# fails the run; the input that caused it is kept under build/fuzz-artifacts/.
#
#     scripts/fuzz-smoke.sh [SECONDS]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=fuzz-common.sh
source scripts/fuzz-common.sh

seconds=${1:-60}
fuzz_build || { echo "fuzz: build failed"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
declare -A pids
for target in "${FUZZ_TARGETS[@]}"; do
  mkdir -p "$scratch/$target"
  cp fuzz/corpus/"$target"/* "$scratch/$target/"
  fuzz_run "$target" "$scratch/$target" "$seconds" "$scratch/$target.log" &
  pids[$target]=$!
done
for target in "${FUZZ_TARGETS[@]}"; do
  log="$scratch/$target.log"
  if wait "${pids[$target]}"; then
    passed=$((passed + 1))
    echo "fuzz_$target: ok, $(fuzz_executions "$log") executions in ${seconds} s"
  else
    failed=$((failed + 1))
    echo "fuzz_$target: FAILED"
    grep -E "ERROR|invariant|SUMMARY|Test unit written" "$log" | head -20
    cp "$log" "$FUZZ_ARTIFACTS/$target-smoke.log"
    echo "full log: $FUZZ_ARTIFACTS/$target-smoke.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
