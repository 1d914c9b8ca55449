#!/usr/bin/env bash
# The built page at library scale in Debian's chromium (bench/page_scale.mjs): builds
# the page, serves it on 127.0.0.1 at a free port and ends the server by its PID.
# Usage: bench/page_scale.sh   (SIZES, FILES, ROUNDS, PHASE_TIMEOUT: see page_scale.mjs)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_work_dir page-scale

# PAGE_DIR: an already built page to measure instead (another revision's ui/dist).
if [[ -n ${PAGE_DIR:-} ]]; then
  cp -r "$PAGE_DIR" "$work/dist"
  revision="the page in $PAGE_DIR"
else
  (cd ui && { [[ -d node_modules ]] || npm ci --no-audit --no-fund; } && npm run build --silent >/dev/null)
  # A copy of the built page, so that a rebuild while the bench runs changes nothing.
  cp -r ui/dist "$work/dist"
  revision="page at $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- ui/src || echo ' with changes')"
fi
node ui/e2e/serve.mjs "$work/dist" >"$work/serve.log" 2>&1 &
pids+=($!)
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/serve.log")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { cat "$work/serve.log" >&2; exit 1; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $revision; $(nproc) cores"
node bench/page_scale.mjs "http://127.0.0.1:$port/"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
