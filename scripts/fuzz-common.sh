# Shared by fuzz-smoke.sh and fuzz-long.sh: builds the libFuzzer targets
# with the fuzz preset and runs one target over a corpus folder.
# Sourced with the repository root as the current directory.

FUZZ_TARGETS=(load save picture archive view header rice plio hcompress gzip)
FUZZ_BUILD=build/fuzz
FUZZ_ARTIFACTS=build/fuzz-artifacts

fuzz_build() {
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target "${FUZZ_TARGETS[@]/#/fuzz_}"
  mkdir -p "$FUZZ_ARTIFACTS"
}

# fuzz_options TARGET: the target's own libFuzzer flags.
fuzz_options() {
  case $1 in
    load|archive|view|header) echo "-dict=fuzz/fits.dict" ;;
    *) echo "" ;;
  esac
}

# fuzz_run TARGET CORPUS SECONDS LOG [extra libFuzzer flags...]
# Runs one fuzzing process; its exit status is libFuzzer's (0: no crash,
# leak, timeout or sanitizer report).
fuzz_run() {
  local target=$1 corpus=$2 seconds=$3 log=$4
  shift 4
  # shellcheck disable=SC2046
  "$FUZZ_BUILD/fuzz/fuzz_$target" "$corpus" $(fuzz_options "$target") \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$FUZZ_ARTIFACTS/$target-" "$@" >"$log" 2>&1
}

# fuzz_executions LOG...: the executions libFuzzer's final statistics report,
# summed over the logs.
fuzz_executions() {
  awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }' "$@"
}

# fuzz_merge TARGET CORPUS: shrinks CORPUS in place to the inputs that keep
# its coverage. libFuzzer keeps every input it ever saved, reduced ones
# included, and processes sharing a folder re-read all of it.
fuzz_merge() {
  local target=$1 corpus=$2 merged
  merged=$(mktemp -d "$corpus.merge.XXXXXX")
  # shellcheck disable=SC2046
  if "$FUZZ_BUILD/fuzz/fuzz_$target" -merge=1 "$merged" "$corpus" $(fuzz_options "$target") \
       -timeout=10 -rss_limit_mb=2048 >"$merged.log" 2>&1; then
    rm -rf "$corpus" && mv "$merged" "$corpus"
  else
    echo "fuzz_$target: corpus merge failed, corpus kept as it was (see $merged.log)"
    rm -rf "$merged"
    return 0
  fi
  rm -f "$merged.log"
}
