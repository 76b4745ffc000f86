#!/usr/bin/env bash
# Builds one libFuzzer target with clang++ (address and undefined-behaviour
# sanitizers) from its sources and runs it a bounded number of times.
#
#   run_fuzzer.sh --cxx clang++ --out DIR --runs N [--corpus SEEDS] [--max-len BYTES] -- <clang++ arguments>
#
# The clang++ arguments are the harness, the sources it needs (.cpp), -I
# folders and libraries (anything else is passed to the link).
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

# Each source becomes an object of its own, several at a time and through
# ccache when there is one (which makes a rerun cheap).
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
includes=() sources=() libs=()
for a in "$@"; do
  case "$a" in
    -I*) includes+=("$a") ;;
    *.cpp|*.cc) sources+=("$a") ;;
    *) libs+=("$a") ;;
  esac
done
launcher=
if command -v ccache >/dev/null 2>&1; then launcher=ccache; fi
objdir="$out/obj"
mkdir -p "$objdir"
export cxx launcher objdir
export flags_text="${flags[*]} ${includes[*]}"
printf '%s\0' "${sources[@]}" | xargs -0 -P "$(nproc)" -I{} bash -c '
  src="$1"; obj="$objdir/$(printf %s "$src" | tr "/" "_").o"
  $launcher "$cxx" $flags_text -c "$src" -o "$obj.tmp" && mv "$obj.tmp" "$obj"' _ {}
objects=()
for src in "${sources[@]}"; do objects+=("$objdir/$(printf %s "$src" | tr "/" "_").o"); done
"$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" "${libs[@]}" -pthread -o "$bin.tmp"
mv "$bin.tmp" "$bin"

work="$out/corpus"
mkdir -p "$work"
if [ -n "$corpus" ] && [ -d "$corpus" ]; then cp -f "$corpus"/* "$work"/ 2>/dev/null || true; fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
cd "$out"
exec "$bin" -runs="$runs" -max_len="$max_len" -seed=1 -print_final_stats=1 "$work"
