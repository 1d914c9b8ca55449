#!/usr/bin/env bash
# Downloads a 2 GiB single-file torrent and a 1 GiB torrent of 200 files from one
# libtorrent seeder on 127.0.0.1 with our engine (its defaults and TCP only),
# qbittorrent-nox (through its Web API) and aria2c, taking turns in every round, and
# prints wall time and CPU seconds of each download. Plain libtorrent sessions with
# the POSIX and the memory-mapped disk back-ends run beside them as a reference.
#
# usage: bench/engine_download.sh [BUILD_DIR]        (default: build)
#
# Environment (all optional):
#   ROUNDS=3                 rounds of every downloader over both torrents
#   DEFAULTS_ROUNDS=1        rounds that also run our engine and qbittorrent-nox with their
#                            defaults (uTP on); uTP on loopback is slow, so these runs are
#                            bounded by DEFAULTS_TIMEOUT
#   DEFAULTS_TIMEOUT=150     seconds; a download still running then is reported as
#                            "incomplete" with the bytes it had and their rate
#   TIMEOUT=600              seconds allowed to every other download
#   SINGLE_BYTES, FOLDER_BYTES, FOLDER_FILES   sizes (2 GiB, 1 GiB, 200)
#   PLAIN=1                  0 leaves out the plain libtorrent reference runs (TCP with
#                            each disk back-end; uTP alone in the defaults rounds, with
#                            the session's uTP counters)
#   KEEP_RESULTS=FILE        also copy the per-download table there
#
# Everything is generated in a temporary folder that is removed at the end; every
# process started here is ended by its PID; all traffic stays on 127.0.0.1.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tool=$build/bench/engine_download_tool
[[ -x $tool ]] || { echo "build the helper first: cmake --build $build --target engine_download_tool" >&2; exit 1; }
for command in qbittorrent-nox aria2c curl jq ss; do
  command -v "$command" >/dev/null || { echo "missing $command (scripts/setup installs it)" >&2; exit 1; }
done

ROUNDS=${ROUNDS:-3}
DEFAULTS_ROUNDS=${DEFAULTS_ROUNDS:-1}
DEFAULTS_TIMEOUT=${DEFAULTS_TIMEOUT:-150}
TIMEOUT=${TIMEOUT:-600}
SINGLE_BYTES=${SINGLE_BYTES:-$((2 * 1024 * 1024 * 1024))}
FOLDER_BYTES=${FOLDER_BYTES:-$((1024 * 1024 * 1024))}
FOLDER_FILES=${FOLDER_FILES:-200}
PLAIN=${PLAIN:-1}

work=$(mktemp -d "${TMPDIR:-/tmp}/qb-engine-download-XXXXXX")
pids=()

# Ends one process we started: TERM, up to ten seconds, then KILL.
stop_pid() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Forgets a process that has been waited for, so that its PID, which the system may
# hand out again, is never signalled afterwards.
untrack() {
  local pid kept=()
  for pid in "${pids[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits for a process to end by itself, at most $2 seconds; 0 when it ended.
wait_bounded() {
  local pid=$1 limit=$2 deadline
  deadline=$(($(date +%s) + limit))
  while kill -0 "$pid" 2>/dev/null; do
    (($(date +%s) < deadline)) || return 1
    sleep 0.05
  done
}

used_ports=""
free_port() {
  local port listening
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 40000))
    [[ " $used_ports " == *" $port "* ]] && continue
    listening=$(ss -Hltun | awk '{print $5}')
    if ! grep -q ":$port\$" <<<"$listening"; then
      used_ports+=" $port"
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
# CPU seconds (user + system) of a live process.
proc_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }
load1() { cut -d' ' -f1 /proc/loadavg; }

seed_port=$(free_port)
tracker_port=$(free_port)
tracker=http://127.0.0.1:$tracker_port/announce

echo "== load before: $(uptime)"
echo "== generating data in $work"
mkdir -p "$work/data"
"$tool" generate-file "$work/data/single-2g.bin" "$SINGLE_BYTES"
"$tool" generate-folder "$work/data/folder-1g" "$FOLDER_BYTES" "$FOLDER_FILES"
"$tool" create "$work/data/single-2g.bin" "$work/single.torrent" "$tracker"
"$tool" create "$work/data/folder-1g" "$work/folder.torrent" "$tracker"

"$tool" seed "$seed_port" "$tracker_port" $((6 * 3600)) \
  "$work/single.torrent" "$work/data" "$work/folder.torrent" "$work/data" >"$work/seed.log" 2>"$work/seed.err" &
seeder=$!
pids+=("$seeder")
for _ in $(seq 600); do
  grep -q '^ready' "$work/seed.log" && break
  kill -0 "$seeder" 2>/dev/null || { cat "$work/seed.err" >&2; exit 1; }
  sleep 0.1
done
grep -q '^ready' "$work/seed.log" || { echo "the seeder did not become ready" >&2; exit 1; }
echo "== seeder on 127.0.0.1:$seed_port, tracker on $tracker"

results=$work/results.tsv
printf 'round\ttorrent\tdownloader\tstatus\twall_s\tcpu_s\tMB_per_s\ttransport\tload1\n' >"$results"

# Appends a line; the transport is what the seeder saw for the connections accepted
# since line $seed_mark of its log.
number_or_zero() { if [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]]; then echo "$1"; else echo 0; fi; }

record() {
  local round=$1 name=$2 who=$3 status=$4 wall cpu bytes transport rate=0
  wall=$(number_or_zero "$5") cpu=$(number_or_zero "$6") bytes=$(number_or_zero "$7")
  transport=$(tail -n +"$((seed_mark + 1))" "$work/seed.log" | awk '/direction=in/ { split($3, t, "="); n[t[2]]++ }
    END { s = ""; for (k in n) s = s (s ? "," : "") k "x" n[k]; print (s ? s : "-") }')
  if [[ $(echo "$wall > 0" | bc) == 1 ]]; then rate=$(echo "scale=1; $bytes / $wall / 1000000" | bc); fi
  printf '%s\t%s\t%s\t%s\t%.2f\t%.2f\t%s\t%s\t%s\n' "$round" "$name" "$who" "$status" "$wall" "$cpu" "$rate" \
    "$transport" "$(load1)" | tee -a "$results"
}

# Runs a download of the helper and records its line. Arguments: round, torrent name,
# bytes, the name to record, the time limit, then the helper's arguments.
run_helper() {
  local round=$1 name=$2 bytes=$3 who=$4 limit=$5 pid line status wall cpu got
  shift 5
  seed_mark=$(wc -l <"$work/seed.log")
  "$tool" "$@" >"$work/helper.out" 2>"$work/helper.err" &
  pid=$!
  pids+=("$pid")
  wait_bounded "$pid" $((limit + 60)) || stop_pid "$pid"
  wait "$pid" 2>/dev/null || true
  untrack "$pid"
  line=$(grep 'wall_seconds=' "$work/helper.out" || true)
  if [[ -z $line ]]; then
    echo "$who failed: $(cat "$work/helper.err")" >&2
    record "$round" "$name" "$who" failed 0.001 0 0
    return
  fi
  wall=$(sed -E 's/.*wall_seconds=([0-9.]+).*/\1/' <<<"$line")
  cpu=$(sed -E 's/.*cpu_seconds=([0-9.]+).*/\1/' <<<"$line")
  status=ok got=$bytes
  if [[ $line == incomplete* ]]; then
    status=incomplete
    got=$(sed -E 's/.*progress_bytes=([0-9]+).*/\1/' <<<"$line")
  fi
  record "$round" "$name" "$who" "$status" "$wall" "$cpu" "$got"
  grep '^utp_counters' "$work/helper.out" | sed "s/^/    $who: /" || true
}

# Our engine: the helper starts it and adds the torrent through SessionEngine.
run_ours() {
  local round=$1 name=$2 torrent=$3 bytes=$4 mode=$5 limit=$6
  rm -rf "$work/out" "$work/session" && mkdir -p "$work/out" "$work/session"
  run_helper "$round" "$name" "$bytes" "ours-$mode" "$limit" ours "$torrent" "$work/out" "$work/session" "$mode" "$limit"
}

# A plain libtorrent session as reference, with one disk back-end and one transport.
run_plain() {
  local round=$1 name=$2 torrent=$3 bytes=$4 disk=$5 transport=$6 limit=$7 who=libtorrent-$5
  [[ $transport == utp ]] && who+=-utp
  rm -rf "$work/out" && mkdir -p "$work/out"
  run_helper "$round" "$name" "$bytes" "$who" "$limit" plain "$torrent" "$work/out" "$disk" "$transport" "$limit"
}

# qbittorrent-nox with a fresh temporary profile: Web UI on 127.0.0.1 without a
# password for localhost, listening on lo only, DHT, local discovery, exchange,
# port forwarding and peer country look-ups off; everything else at its defaults,
# or with its protocol set to TCP alone for "tcp-only".
run_qbt() {
  local round=$1 name=$2 torrent=$3 bytes=$4 mode=$5 limit=$6 profile=$work/qbt-$1-$2-$5 web_port bt_port api pid
  local start hash info progress cpu wall deadline who=qbittorrent-nox-$5
  rm -rf "$profile" "$work/out" && mkdir -p "$profile/qBittorrent/config" "$work/out"
  web_port=$(free_port)
  bt_port=$(free_port)
  cat >"$profile/qBittorrent/config/qBittorrent.conf" <<EOF
[LegalNotice]
Accepted=true

[BitTorrent]
Session\\Port=$bt_port
Session\\DHTEnabled=false
Session\\LSDEnabled=false
Session\\PeXEnabled=false
Session\\QueueingSystemEnabled=false
Session\\DefaultSavePath=$work/out
Session\\TempPathEnabled=false
Session\\Interface=lo
Session\\InterfaceName=lo
Session\\InterfaceAddress=127.0.0.1

[Network]
PortForwardingEnabled=false

[Preferences]
WebUI\\Address=127.0.0.1
WebUI\\Port=$web_port
WebUI\\LocalHostAuth=false
WebUI\\CSRFProtection=false
WebUI\\HostHeaderValidation=false
WebUI\\UseUPnP=false
Connection\\UPnP=false
Connection\\ResolvePeerCountries=false
EOF
  api=http://127.0.0.1:$web_port/api/v2
  seed_mark=$(wc -l <"$work/seed.log")
  qbittorrent-nox --profile="$profile" >"$work/qbt.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  deadline=$(($(date +%s) + 60))
  while (($(date +%s) < deadline)); do
    curl -sf -m 2 "$api/app/version" >/dev/null && break
    sleep 0.1
  done
  if [[ $mode == tcp-only ]]; then
    curl -sf -m 5 --data-urlencode 'json={"bittorrent_protocol":1}' "$api/app/setPreferences" >/dev/null || true
    if [[ $(curl -sf -m 5 "$api/app/preferences" | jq -r .bittorrent_protocol) != 1 ]]; then
      echo "qbittorrent-nox did not take the TCP-only setting" >&2
    fi
  fi
  start=$(now)
  if ! curl -sf -m 10 -F "torrents=@$torrent" -F "savepath=$work/out" "$api/torrents/add" >/dev/null; then
    echo "qbittorrent-nox ($mode) did not take the torrent on port $web_port: $(cat "$work/qbt.log")" >&2
    stop_pid "$pid"
    untrack "$pid"
    record "$round" "$name" "$who" failed 0.001 0 0
    return
  fi
  hash=""
  for _ in $(seq 100); do
    hash=$(curl -sf -m 2 "$api/torrents/info" | jq -r '.[0].hash // empty')
    [[ -n $hash ]] && break
    sleep 0.05
  done
  # Besides the tracker, connect it to the seeder directly.
  curl -sf -m 5 -d "hashes=$hash&peers=127.0.0.1:$seed_port" "$api/torrents/addPeers" >/dev/null || true
  deadline=$(($(date +%s) + limit))
  progress=0
  while (($(date +%s) < deadline)); do
    info=$(curl -sf -m 2 "$api/torrents/info?hashes=$hash" || true)
    progress=$(jq -r '.[0].progress // 0' <<<"${info:-[]}")
    [[ $progress == 1 ]] && break
    sleep 0.1
  done
  wall=$(elapsed "$start" "$(now)")
  cpu=$(proc_cpu "$pid")
  stop_pid "$pid"
  untrack "$pid"
  rm -rf "$profile"
  if [[ $progress == 1 ]]; then
    record "$round" "$name" "$who" ok "$wall" "$cpu" "$bytes"
  else
    # The share it had, so a slow transport still gives a rate.
    record "$round" "$name" "$who" incomplete "$wall" "$cpu" "$(echo "$progress * $bytes / 1" | bc)"
  fi
}

# aria2c with file allocation by fallocate (its Debian default writes the files
# twice), bound to 127.0.0.1, DHT, local discovery and exchange off.
run_aria2() {
  local round=$1 name=$2 torrent=$3 bytes=$4 port pid start wall cpu status child
  rm -rf "$work/out" && mkdir -p "$work/out"
  port=$(free_port)
  seed_mark=$(wc -l <"$work/seed.log")
  start=$(now)
  /usr/bin/time -f '%U %S' -o "$work/aria2.time" \
    aria2c --no-conf --dir="$work/out" --seed-time=0 --enable-dht=false --enable-dht6=false \
    --bt-enable-lpd=false --enable-peer-exchange=false --interface=127.0.0.1 --disable-ipv6=true \
    --listen-port="$port" --file-allocation=falloc --summary-interval=0 --console-log-level=warn \
    --log="$work/aria2-detail.log" --log-level=notice \
    --stop="$TIMEOUT" "$torrent" >"$work/aria2.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  status=ok
  if ! wait_bounded "$pid" $((TIMEOUT + 30)); then
    status=incomplete
    for child in $(ps -o pid= --ppid "$pid"); do stop_pid "$child"; done
  fi
  wait "$pid" 2>/dev/null || status=failed
  untrack "$pid"
  wall=$(elapsed "$start" "$(now)")
  # GNU time puts "Command exited with non-zero status" before the figures on failure.
  cpu=$(tail -n 1 "$work/aria2.time" 2>/dev/null | awk '{ printf "%.2f", $1 + $2 }')
  [[ -n $cpu ]] || cpu=0
  if [[ $status != ok ]]; then
    echo "aria2c ($status): $(grep -E 'ERROR|error|Exception' "$work/aria2-detail.log" | tail -5)" >&2
  fi
  rm -f "$work/aria2-detail.log"
  record "$round" "$name" aria2c "$status" "$wall" "$cpu" "$([[ $status == ok ]] && echo "$bytes" || echo 0)"
}

for round in $(seq "$ROUNDS"); do
  for name in single folder; do
    torrent=$work/$name.torrent
    bytes=$SINGLE_BYTES
    [[ $name == folder ]] && bytes=$FOLDER_BYTES
    run_ours "$round" "$name" "$torrent" "$bytes" tcp-only "$TIMEOUT"
    run_qbt "$round" "$name" "$torrent" "$bytes" tcp-only "$TIMEOUT"
    run_aria2 "$round" "$name" "$torrent" "$bytes"
    if ((round <= DEFAULTS_ROUNDS)); then
      run_ours "$round" "$name" "$torrent" "$bytes" defaults "$DEFAULTS_TIMEOUT"
      run_qbt "$round" "$name" "$torrent" "$bytes" defaults "$DEFAULTS_TIMEOUT"
      if ((PLAIN)); then run_plain "$round" "$name" "$torrent" "$bytes" posix utp "$DEFAULTS_TIMEOUT"; fi
    fi
    if ((PLAIN)); then
      run_plain "$round" "$name" "$torrent" "$bytes" posix tcp "$TIMEOUT"
      run_plain "$round" "$name" "$torrent" "$bytes" mmap tcp "$TIMEOUT"
      run_plain "$round" "$name" "$torrent" "$bytes" mmap-pwrite tcp "$TIMEOUT"
    fi
    rm -rf "$work/out"
  done
done

echo
echo "== medians over the rounds (wall s, CPU s, MB/s); load after: $(uptime)"
tail -n +2 "$results" | awk -F'\t' '$4 == "ok" { key = $2 "\t" $3; w[key] = w[key] " " $5; c[key] = c[key] " " $6; r[key] = r[key] " " $7; n[key]++ }
  function median(list,   a, k, i, j, t) {
    k = split(list, a, " ")
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  END { for (key in n) printf "%s\t%d runs\twall %.2f\tcpu %.2f\t%s MB/s\n", key, n[key], median(w[key]), median(c[key]), median(r[key]) }' |
  sort
if [[ -n ${KEEP_RESULTS:-} ]]; then cp "$results" "$KEEP_RESULTS"; fi
