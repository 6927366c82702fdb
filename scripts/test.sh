#!/usr/bin/env bash
# Builds and runs every test: the optimised suite with warnings as errors,
# the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# the concurrency test under ThreadSanitizer, and a short run of every fuzz
# target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

run_suite() {
  local preset=$1
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset tests"
  ctest --preset "$preset"
}

run_suite ci
run_suite asan

# Threads on different files through the real module, under ThreadSanitizer.
echo "== tsan concurrency"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target concurrency_test
ctest --preset tsan -R '^Concurrency\.'
if [ -f scripts/fuzz-smoke.sh ]; then
  echo "== fuzz smoke"
  bash scripts/fuzz-smoke.sh
fi
