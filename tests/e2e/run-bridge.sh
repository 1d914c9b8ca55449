#!/usr/bin/env bash
# The page in a browser, bridged to the real native half: starts the test host with
# temporary HOME and XDG folders, runs the browser checks against it, and ends the
# host by its PID.
set -euo pipefail
cd "$(dirname "$0")/../.."

host=${QB_BUILD_DIR:-build}/tests/quillbrook-test-host
if [[ ! -x $host ]]; then
  echo "bridge: $host is not built" >&2
  exit 1
fi

work=$(mktemp -d -t qb-bridge-XXXXXX)
host_pid=
cleanup() {
  if [[ -n $host_pid ]]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# A download folder of the test's own and a listening port away from the default.
app_data=$XDG_DATA_HOME/com.quillbrook.client
mkdir -p "$app_data"
cat > "$app_data/settings.json" <<JSON
{
  "downloadLocation": "$work/downloads",
  "askWhereToSave": true,
  "launchAtLogin": false,
  "continueInBackground": true,
  "completionNotifications": true,
  "defaultClientPromptDismissed": false,
  "confirmRemove": true,
  "confirmDeleteFiles": true,
  "downloadLimitKbps": 0,
  "uploadLimitKbps": 0,
  "listeningPort": $((30000 + RANDOM % 20000)),
  "incomingConnections": true,
  "appearance": "system"
}
JSON

"$host" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!

url=
for _ in $(seq 1 300); do
  url=$(head -n 1 "$work/host.out" 2>/dev/null || true)
  [[ -n $url ]] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $url ]]; then
  echo "bridge: the test host did not start" >&2
  cat "$work/host.err" >&2
  exit 1
fi

QB_HOST=$(realpath "$host") QB_PAGE_URL=$url QB_PROFILE_DIR=$work/browser node tests/e2e/bridge.mjs
