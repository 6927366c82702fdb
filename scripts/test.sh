#!/usr/bin/env bash
# Builds and runs every test: the optimised suite with warnings as errors,
# the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# the concurrency test under ThreadSanitizer, a short run of every fuzz
# target, the Debian packages on a clean root, and the Windows DLLs (32- and
# 64-bit) with their suites under Wine.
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

# Threads on different files through the real module, the PNG encoder's
# threads and the host's worker pool (tile decoding), under ThreadSanitizer.
echo "== tsan concurrency"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target concurrency_test png_writer_test host_workers_test host_tiles_test
ctest --preset tsan -R '^Concurrency\.|^PngWriter\.(ConcurrentEncodes|ASinkFailure)|^WorkerPool\.|^HostTiles\.'
if [ -f scripts/fuzz-smoke.sh ]; then
  echo "== fuzz smoke"
  bash scripts/fuzz-smoke.sh
fi

# The Debian packages, built as a user builds them and checked by lintian,
# then installed, used and purged on a fresh root from the machine's apt
# sources (a minute or two, most of it downloading).
echo "== Debian packages on a clean root"
packages_start=$SECONDS
bash scripts/package.sh build/deb
bash scripts/clean-root-test.sh build/deb
echo "== packages stage: $((SECONDS - packages_start)) s"

# The Windows DLLs, cross-compiled, and their suites under Wine.
windows_start=$SECONDS
run_suite win32
run_suite win64
echo "== windows stage: $((SECONDS - windows_start)) s"
