#!/usr/bin/env bash
# Measures, against the local test host on loopback: the time from
# `corund start` to the attested session and to the first heartbeat, and the
# daemon's resident memory when idle and connected. Run by hand:
#   bench/daemon/connect_bench.sh [build-dir] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${CORUND_BUILD_DIR:-$here/build}}"
runs="${2:-5}"
corund="$build/src/corund/corund"
testhost="$build/tests/testhost/testhost"
[ -x "$corund" ] && [ -x "$testhost" ] || { echo "build corund and testhost-program first" >&2; exit 1; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
wait_line() {  # file pattern timeout_s
  for _ in $(seq 1 $(( $3 * 100 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.01; done
  return 1
}

# One key folder for every run: a daemon normally starts with its key in
# place (creating it runs scrypt, which is slow on purpose); run 1 creates it.
keys="$(mktemp -d)"
trap 'rm -rf "$keys"' EXIT
for run in $(seq 1 "$runs"); do
  tmp="$(mktemp -d)"
  "$testhost" --port 0 >"$tmp/host.out" 2>&1 &
  host=$!
  wait_line "$tmp/host.out" "listening on" 5
  url="$(sed -n 's/^testhost: listening on //p' "$tmp/host.out")"
  mkdir -p "$tmp/home" "$tmp/data" "$tmp/project"
  t0=$(now_ms)
  HOME="$tmp/home" KELVANE_CORUND_KEY_DIR="$keys" CORUND_DATA_DIR="$tmp/data" \
    "$corund" start --host "$url" --ticket "bench-$run" --server bench --project-root "$tmp/project" \
    --heartbeat 1s --mcp-port 0 </dev/null >/dev/null 2>"$tmp/corund.err" &
  daemon=$!
  wait_line "$tmp/host.out" "session.registered" 30
  t_reg=$(( $(now_ms) - t0 ))
  wait_line "$tmp/host.out" "session.heartbeat" 30
  t_hb=$(( $(now_ms) - t0 ))
  sleep 3
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$daemon/status")
  grep -o '"msg":"connectAndServe[^"]*"' "$tmp/corund.err" >/dev/null || true
  echo "run $run: attested after ${t_reg} ms, first heartbeat after ${t_hb} ms (heartbeat interval 1000 ms), idle RSS ${rss} kB"
  kill -INT "$daemon"; wait "$daemon" || true
  kill "$host"; wait "$host" 2>/dev/null || true
  rm -rf "$tmp"
done
