#!/usr/bin/env bash
# Runs one fuzzer for a number of inputs, starting from its seeds. New
# inputs go to a scratch corpus under WORK_DIR, so the checked-in seeds stay
# as they are; a crashing input is written to WORK_DIR as crash-<hash>.
# Any crash, leak, time-out or sanitizer report fails the run.
#
#   run.sh FUZZER WORK_DIR RUNS [SEED_DIR] [libFuzzer options...]
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: run.sh FUZZER WORK_DIR RUNS [SEED_DIR] [libFuzzer options...]" >&2
  exit 2
fi
fuzzer="$1" work="$2" runs="$3"
shift 3
seeds=()
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then seeds=("$1"); shift; fi

if [ ! -x "$fuzzer" ]; then
  echo "run.sh: $fuzzer is missing: configure the tree with -DCORUND_FUZZ=ON and build it" >&2
  exit 1
fi
scratch="$work/corpus"
rm -rf "$scratch"
mkdir -p "$scratch"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec "$fuzzer" -runs="$runs" -max_len=4096 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$@" "$scratch" "${seeds[@]}"
