#!/usr/bin/env bash
# Builds the page, serves it on 127.0.0.1 at a free port, drives it with Debian's
# chromium in preview mode (ui/e2e/*.e2e.mjs) and writes screenshots to
# tests/e2e/artifacts/. The player's checks play clips that GStreamer encodes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root/ui"
[[ -d node_modules ]] || npm ci --no-audit --no-fund
npm run build --silent

log="$(mktemp)"
node e2e/serve.mjs dist >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$log"' EXIT

port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^port \([0-9]*\)$/\1/p' "$log")"
  [[ -n $port ]] && break
  kill -0 "$server" 2>/dev/null || { cat "$log"; exit 1; }
  sleep 0.1
done
[[ -n $port ]] || { echo "the page server did not start"; exit 1; }

# Every browser suite of the page, one after another; each writes its own lines.
status=0
for suite in e2e/*.e2e.mjs; do
  echo "-- $(basename "$suite" .e2e.mjs)"
  node "$suite" "http://127.0.0.1:$port/" "$root/tests/e2e/artifacts" || status=1
done
exit $status
