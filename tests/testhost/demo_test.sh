#!/usr/bin/env bash
# scripts/demo on this build: the conversation's steps appear, the run closes
# as succeeded, and neither the demo nor the daemon's log shows an error.
# Exits 77 (skipped) when Claude Code is not installed.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?usage: demo_test.sh BUILD_DIR}"
out="$(CORUND_BUILD_DIR="$build" "$here/scripts/demo" --seconds 30 --no-build 2>&1)"
echo "$out"
if grep -q "^demo: Claude Code is not installed" <<<"$out"; then exit 77; fi
status=0
for step in "^testhost: agent Ada set up on this computer" "^testhost: message sent in #demo" "^testhost: run started" "^testhost: tool call kv_react" \
  "^testhost: reply posted in #demo by Ada: \"Yes: the build is green" "^testhost: run closed: succeeded"; do
  if ! grep -q "$step" <<<"$out"; then echo "demo_test: missing a line matching: $step"; status=1; fi
done
if grep -q "ERROR" <<<"$out"; then echo "demo_test: the demo printed an ERROR line"; status=1; fi
log="$(sed -n 's/^demo: the daemon.s log: //p' <<<"$out" | tail -n1)"
if [ -z "$log" ] || [ ! -f "$log" ]; then
  echo "demo_test: the demo did not name its log"
  status=1
else
  if grep '"level":"ERROR"' "$log"; then echo "demo_test: the daemon logged an error"; status=1; fi
  rm -f "$log"
fi
exit "$status"
