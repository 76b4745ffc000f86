#!/usr/bin/env bash
# Runs the frame fuzzer for a bounded number of inputs over the checked-in
# seeds. Any crash, leak, timeout or sanitizer report fails the run.
# Usage: run_fuzz.sh FUZZER SEED_DIR WORK_DIR [RUNS]
set -euo pipefail
fuzzer="$1"
seeds="$2"
work="$3"
runs="${4:-20000}"

if [ ! -x "$fuzzer" ]; then
  echo "run_fuzz: $fuzzer is missing: build the tree with -DCORUND_FUZZ=ON first"
  exit 1
fi
# New inputs go to a scratch corpus; the checked-in seeds stay as they are.
scratch="$work/corpus"
rm -rf "$scratch"
mkdir -p "$scratch"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
exec "$fuzzer" -runs="$runs" -max_len=4096 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$scratch" "$seeds"
