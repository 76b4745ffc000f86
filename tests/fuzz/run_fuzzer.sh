#!/usr/bin/env bash
# Builds one libFuzzer target with clang++ (address and undefined-behaviour
# sanitizers) from its sources and runs it a bounded number of times.
#
#   run_fuzzer.sh --cxx clang++ --out DIR --runs N [--corpus SEEDS] [--max-len BYTES] -- <clang++ arguments>
#
# The clang++ arguments are the harness, the sources it needs, -I folders and
# libraries. The binary is rebuilt only when a source file is newer than it.
# The seeds are copied into a working corpus under DIR, so the source tree is
# never written. Exit status: 0 when nothing crashed and no sanitizer spoke.
set -euo pipefail

cxx=clang++ out= runs=20000 corpus= max_len=4096
while [ $# -gt 0 ]; do
  case "$1" in
    --cxx) cxx="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --corpus) corpus="$2"; shift 2 ;;
    --max-len) max_len="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "run_fuzzer: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$out" ] || { echo "run_fuzzer: --out is required" >&2; exit 2; }
mkdir -p "$out"
bin="$out/fuzzer"

stale=0
[ -x "$bin" ] || stale=1
if [ "$stale" -eq 0 ]; then
  for a in "$@"; do
    if [ -f "$a" ] && [ "$a" -nt "$bin" ]; then stale=1; break; fi
    if [ -d "${a#-I}" ] && [ "${a#-I}" != "$a" ] && [ -n "$(find "${a#-I}" -name '*.h' -newer "$bin" -print -quit)" ]; then
      stale=1; break
    fi
  done
fi
if [ "$stale" -eq 1 ]; then
  echo "run_fuzzer: building $bin"
  "$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    "$@" -pthread -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi

work="$out/corpus"
mkdir -p "$work"
if [ -n "$corpus" ] && [ -d "$corpus" ]; then cp -f "$corpus"/* "$work"/ 2>/dev/null || true; fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
cd "$out"
exec "$bin" -runs="$runs" -max_len="$max_len" -seed=1 -print_final_stats=1 "$work"
