#!/usr/bin/env bash
# The page in a browser, bridged to the real native half: starts the test host with
# temporary HOME and XDG folders and a rate-limited seeding peer on 127.0.0.1, runs the
# browser checks against them, and ends both by their PIDs. Screenshots go to
# tests/e2e/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../.."

host=${QB_BUILD_DIR:-build}/tests/quillbrook-test-host
seeder=${QB_BUILD_DIR:-build}/tests/quillbrook-test-seeder
for program in "$host" "$seeder"; do
  if [[ ! -x $program ]]; then
    echo "bridge: $program is not built" >&2
    exit 1
  fi
done

work=$(mktemp -d -t qb-bridge-XXXXXX)
host_pid=
seeder_pid=
end() {
  if [[ -n $1 ]]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  end "$host_pid"
  end "$seeder_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The first line a started program (seeder or host) writes, waited for up to 30 s; a
# program that writes none has its errors shown and fails the run.
first_line() {
  local name=$1 pid=$2 line=
  for _ in $(seq 1 300); do
    line=$(head -n 1 "$work/$name.out" 2>/dev/null || true)
    [[ -n $line ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z $line ]]; then
    echo "bridge: the $name did not start" >&2
    cat "$work/$name.err" >&2
    return 1
  fi
  printf '%s' "$line"
}

# A listening port away from the default, known to the seeder, which dials it.
listening_port=$((30000 + RANDOM % 20000))

# 8 MB at 256 KB/s: a download that stays in progress for the length of the checks.
mkdir -p "$work/seed"
"$seeder" "$work/seed" 262144 "$listening_port" >"$work/seeder.out" 2>"$work/seeder.err" &
seeder_pid=$!
fixture=$(first_line seeder "$seeder_pid")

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
  "listeningPort": $listening_port,
  "incomingConnections": true,
  "appearance": "system"
}
JSON

"$host" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!

url=$(first_line host "$host_pid")

mkdir -p tests/e2e/artifacts
# Bounded as a whole: after 420 s, timeout ends node and the browser it started (its
# process group), so a browser that hangs cannot hold the run. The bound leaves room for
# a machine busy with the other suites that scripts/test runs beside this one.
QB_HOST=$(realpath "$host") QB_PAGE_URL=$url QB_PROFILE_DIR=$work/browser \
  QB_FIXTURE_TORRENT=$fixture QB_WORK_DIR=$work QB_ARTIFACTS=$PWD/tests/e2e/artifacts \
  timeout -k 5 420 node tests/e2e/bridge.mjs
