#!/usr/bin/env bash
# The long fuzzing run: every target at once, for SECONDS each (default
# 1800), with PROCESSES fuzzing processes per target (default 2) sharing one
# corpus. The corpus is kept between runs in build/fuzz-corpus/<target>/
# (seeded from fuzz/corpus/ on the first run, shrunk to the inputs that keep
# its coverage before and after each run), so executions accumulate over the
# corpus's life; crash inputs go to build/fuzz-artifacts/. Prints the
# executions per target from libFuzzer's final statistics. Names after the
# two numbers (view header ...) fuzz those targets alone.
#
#     scripts/fuzz-long.sh [SECONDS] [PROCESSES] [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=fuzz-common.sh
source scripts/fuzz-common.sh

seconds=${1:-1800}
processes=${2:-2}
if (($# > 2)); then
  FUZZ_TARGETS=("${@:3}")
fi
fuzz_build || { echo "fuzz: build failed"; exit 1; }

logs=build/fuzz-logs/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$logs"
declare -A pids
for target in "${FUZZ_TARGETS[@]}"; do
  corpus=build/fuzz-corpus/$target
  if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
    mkdir -p "$corpus"
    cp fuzz/corpus/"$target"/* "$corpus/"
  else
    fuzz_merge "$target" "$corpus"
  fi
  for ((i = 1; i <= processes; i++)); do
    fuzz_run "$target" "$corpus" "$seconds" "$logs/$target-$i.log" -seed="$((RANDOM * 32768 + RANDOM))" &
    pids[$target-$i]=$!
  done
done

passed=0
failed=0
for target in "${FUZZ_TARGETS[@]}"; do
  ok=1
  for ((i = 1; i <= processes; i++)); do
    wait "${pids[$target-$i]}" || ok=0
  done
  executions=$(fuzz_executions "$logs/$target"-*.log)
  fuzz_merge "$target" build/fuzz-corpus/"$target"
  if [ "$ok" -eq 1 ]; then
    passed=$((passed + 1))
    echo "fuzz_$target: ok, $executions executions ($processes x ${seconds} s), corpus $(ls build/fuzz-corpus/"$target" | wc -l) inputs"
  else
    failed=$((failed + 1))
    echo "fuzz_$target: FAILED after $executions executions; logs in $logs"
    grep -hE "ERROR|invariant|SUMMARY|Test unit written" "$logs/$target"-*.log | head -20
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
