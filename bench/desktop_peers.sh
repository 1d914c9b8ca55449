#!/usr/bin/env bash
# The program beside the desktop clients a user would pick instead, Debian's
# transmission-gtk and qbittorrent (the Qt client), taking turns in the same run: each
# under Xvfb with openbox, in a fresh home, restoring N paused torrents (data absent)
# from a session in its own format. Per client and N it prints the CPU seconds of the
# whole process tree over 10 s from 20 s after launch, the tree's PSS at 30 s and the
# time from launch to the list drawn (the window's last change within the first 19 s),
# each with our ratio to the lighter peer; and the PSS of a bare WebKitGTK window.
#
#   bench/desktop_peers.sh [BUILD_DIR]     ROUNDS=2 COUNTS="0 1000 5000" by default
#
# CLIENTS="ours transmission qbittorrent" picks the clients; BEFORE=path/to/an/older/
# quillbrook-client runs that program too ("was"), for before-and-after figures under
# the same load. CORES=4-7 pins the X server, the window manager and every client to
# those cores (taskset). THREADS=1 also prints, per client and N, the busiest threads
# of the last round. LAST_PICTURES=folder keeps the last picture of every run (PPM), to
# check that the list was drawn; FRAMES_DIR=folder keeps every picture, which slows the
# watch down (those figures are not for comparing). RUNS_DIR=folder keeps each run's
# figures as the probe printed them (every change of the window with its time and box).
# PERF=folder records ours (and was)
# with perf from launch on (PERF_HZ=499 samples a second, with their stacks) and writes
# a report per run of where the CPU went at start-up and at rest
# (bench/desktop_perf_report.py); perf's own work then counts in the tree's figures.
#
# The two peers (and Xvfb, openbox, perf for PERF) are installed with apt-get when
# missing, as root or through sudo. The whole bench runs in a network namespace of its own that holds only
# loopback (unshare, as root or in a user namespace), and every client is set offline
# besides: no DHT, local discovery, peer exchange, port mapping or uTP, listening on
# 127.0.0.1; the torrents have no trackers. Each run has its own session bus; Xvfb,
# openbox, the buses and every program run are ended by their ids.
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."
build=${1:-build}
rounds=${ROUNDS:-2}
counts=${COUNTS:-0 1000 5000}
clients=${CLIENTS:-ours transmission qbittorrent}
before=${BEFORE:-}
cores=${CORES:-}
program=$build/src/quillbrook-client
probe=$build/bench/desktop_probe
bare=$build/bench/bare_webview
tool=$build/bench/desktop_session_tool
for binary in "$program" "$probe" "$bare" "$tool" ${before:+"$before"}; do
  [[ -x $binary ]] || { echo "desktop_peers: $binary is not built" >&2; exit 1; }
done

if [[ -z ${QB_PEERS_NETNS:-} ]]; then
  missing=()
  for pair in transmission-gtk:transmission-gtk qbittorrent:qbittorrent openbox:openbox \
    Xvfb:xvfb dbus-daemon:dbus xprop:x11-utils; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
  done
  [[ -n ${PERF:-} ]] && ! command -v perf >/dev/null && missing+=(linux-perf)
  if ((${#missing[@]})); then
    echo "desktop_peers: installing ${missing[*]}" >&2
    as_root=()
    if ((EUID != 0)); then
      command -v sudo >/dev/null || { echo "desktop_peers: installing needs root or sudo" >&2; exit 1; }
      as_root=(sudo)
    fi
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
  # Into a network namespace of our own, where only loopback exists.
  if unshare --net true 2>/dev/null; then
    exec env QB_PEERS_NETNS=1 unshare --net -- "$script" "$@"
  elif unshare --map-root-user --net true 2>/dev/null; then
    exec env QB_PEERS_NETNS=1 unshare --map-root-user --net -- "$script" "$@"
  fi
  echo "desktop_peers: no network namespace could be made; the clients' settings keep them offline" >&2
else
  PATH=$PATH:/usr/sbin:/sbin ip link set lo up
fi

source bench/lib.sh
bench_work_dir peers
pin=()
[[ -n $cores ]] && pin=(taskset -c "$cores")
downloads=$work/downloads
mkdir -p "$downloads"

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
[[ -n $cores ]] && taskset -pc "$cores" "$!" >/dev/null
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "desktop_peers: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
# Every client's main window at the same place and size (our window's default size).
cat >"$work/openbox.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <applications>
    <application class="*" type="normal">
      <position force="yes"><x>0</x><y>0</y></position>
      <size><width>1040</width><height>720</height></size>
    </application>
  </applications>
</openbox_config>
EOF
HOME=$work XDG_CONFIG_HOME=$work XDG_CACHE_HOME=$work "${pin[@]}" \
  openbox --sm-disable --config-file "$work/openbox.xml" >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
export NO_AT_BRIDGE=1 GTK_A11Y=none QB_TEST_ENGINE_OFFLINE=1
qbittorrent_title=$(qbittorrent --version 2>/dev/null | head -n1)
[[ $qbittorrent_title == qBittorrent\ v* ]] ||
  { echo "desktop_peers: qbittorrent --version said '$qbittorrent_title'" >&2; exit 1; }

# Each client's saved session for each N, written once; every run starts on a copy.
for count in $counts; do
  for client in $clients; do
    case $client in
      ours) "$tool" "$work/saved/ours$count" "$downloads" "$count" ;;
      transmission | qbittorrent) "$tool" --for "$client" "$work/saved/$client$count" "$downloads" "$count" ;;
      *) echo "desktop_peers: unknown client $client" >&2; exit 1 ;;
    esac
  done
done

# prepare_home CLIENT COUNT HOME: the client's session and settings in a fresh home.
prepare_home() {
  local client=$1 count=$2 home=$3 port
  mkdir -p "$home"/{home,data,cache,config,runtime}
  chmod 700 "$home/runtime"
  port=$(free_port)
  case $client in
    ours | was) cp -a "$work/saved/ours$count" "$home/data/com.quillbrook.client" ;;
    transmission)
      cp -a "$work/saved/transmission$count" "$home/config/transmission"
      cat >"$home/config/transmission/settings.json" <<EOF
{
    "bind-address-ipv4": "127.0.0.1",
    "bind-address-ipv6": "::1",
    "blocklist-enabled": false,
    "dht-enabled": false,
    "download-dir": "$downloads",
    "incomplete-dir-enabled": false,
    "lpd-enabled": false,
    "main-window-height": 720,
    "main-window-width": 1040,
    "main-window-x": 0,
    "main-window-y": 0,
    "peer-port": $port,
    "peer-port-random-on-start": false,
    "pex-enabled": false,
    "port-forwarding-enabled": false,
    "rpc-enabled": false,
    "show-options-window": false,
    "start-added-torrents": false,
    "user-has-given-informed-consent": true,
    "utp-enabled": false
}
EOF
      ;;
    qbittorrent)
      cp -a "$work/saved/qbittorrent$count" "$home/data/qBittorrent"
      mkdir -p "$home/config/qBittorrent"
      cat >"$home/config/qBittorrent/qBittorrent.conf" <<EOF
[BitTorrent]
Session\\DHTEnabled=false
Session\\DefaultSavePath=$downloads
Session\\Interface=lo
Session\\InterfaceAddress=127.0.0.1
Session\\InterfaceName=lo
Session\\LSDEnabled=false
Session\\PeXEnabled=false
Session\\Port=$port
Session\\QueueingSystemEnabled=false

[LegalNotice]
Accepted=true

[Meta]
MigrationVersion=4

[Network]
PortForwardingEnabled=false

[Preferences]
Connection\\ResolvePeerCountries=false
EOF
      ;;
  esac
}

# run_one NAME CLIENT COUNT: one start in a fresh home with its own session bus; the
# probe's figures go to $work/NAME.ROUND.txt.
run_one() {
  local name=$1 client=$2 count=$3 home=$work/home-$1-$round title command bus_pid
  case $client in
    ours) title="Quillbrook Client" command=("$program") ;;
    was) title="Quillbrook Client" command=("$before") ;;
    transmission) title=Transmission command=(transmission-gtk) ;;
    qbittorrent) title=$qbittorrent_title command=(qbittorrent) ;;
    bare) title="Bare WebKitGTK" command=("$bare") ;;
  esac
  prepare_home "$client" "$count" "$home"
  if [[ -n ${PERF:-} && ($client == ours || $client == was) ]]; then
    mkdir -p "$PERF"
    command=(perf record -q -k mono -e cpu-clock -F "${PERF_HZ:-499}" --call-graph dwarf,16384
      -o "$PERF/$name.$round.data" -- "${command[@]}")
  fi
  local options=(--title "$title" --watch-ms 19000 --from-s 20 --to-s 30)
  [[ -n ${THREADS:-} ]] && options+=(--threads)
  [[ -n ${LAST_PICTURES:-} ]] && mkdir -p "$LAST_PICTURES" &&
    options+=(--save-last "$LAST_PICTURES/$name.$round.ppm")
  if [[ -n ${FRAMES_DIR:-} ]]; then
    mkdir -p "$FRAMES_DIR/$name.$round"
    options+=(--save-frames "$FRAMES_DIR/$name.$round")
  fi
  dbus-daemon --session --fork --nosyslog --print-address=4 --print-pid=5 \
    4>"$home/bus.address" 5>"$home/bus.pid"
  bus_pid=$(cat "$home/bus.pid")
  pids+=("$bus_pid")
  echo "load=$(cut -d' ' -f1 /proc/loadavg)" >"$work/$name.$round.txt"
  HOME=$home/home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
    XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/runtime \
    DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$home/bus.address") \
    "${pin[@]}" "$probe" "${options[@]}" -- "${command[@]}" >>"$work/$name.$round.txt" \
    2>"$work/$name.$round.log" ||
    { echo "desktop_peers: $name failed:" >&2; tail -n 20 "$work/$name.$round.log" >&2; exit 1; }
  [[ -f ${PERF:-}/$name.$round.data ]] && cp "$work/$name.$round.txt" "$PERF/$name.$round.txt"
  [[ -n ${RUNS_DIR:-} ]] && mkdir -p "$RUNS_DIR" && cp "$work/$name.$round.txt" "$RUNS_DIR/"
  # What the bus started for the client (a notification daemon, dconf) goes with it.
  for child in $(pgrep -P "$bus_pid" || true); do kill "$child" 2>/dev/null || true; done
  kill "$bus_pid" 2>/dev/null || true
  unset 'pids[-1]'  # the bus's id, ended: it may be reused before the bench ends
  rm -rf "$home"
}

turns=()
[[ -n $before ]] && turns+=(was)
turns+=($clients)
echo "desktop_peers: $rounds rounds of ${turns[*]} at $counts torrents, load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg)${cores:+, on cores $cores}"
for ((round = 1; round <= rounds; round++)); do
  run_one bare bare 0
  for count in $counts; do
    # Taking turns: each round starts with the next client.
    order=("${turns[@]:$(((round - 1) % ${#turns[@]}))}" "${turns[@]:0:$(((round - 1) % ${#turns[@]}))}")
    for client in "${order[@]}"; do run_one "$client$count" "$client" "$count"; done
  done
  echo "desktop_peers: round $round done, load average $(cut -d' ' -f1-3 /proc/loadavg)"
done

declare -A med
names=(bare)
for count in $counts; do for client in "${turns[@]}"; do names+=("$client$count"); done; done
collect_medians "$rounds" drawn_ms cpu_s pss_mb load
peers=()
for client in $clients; do [[ $client == ours ]] || peers+=("$client"); done

# One line per measure: each client's median, every round in brackets, and for ours
# (and was) the ratio to the lighter peer of that measure.
line() {  # line COUNT KEY LABEL UNIT SCALE
  local count=$1 key=$2 text client value lighter=""
  for client in "${peers[@]}"; do
    if [[ -z $lighter ]] || awk -v a="${med[$client$count.$key]}" -v b="${med[$lighter$count.$key]}" \
      'BEGIN {exit !(a < b)}'; then lighter=$client; fi
  done
  text=$(printf '  %-28s' "$3")
  for client in "${turns[@]}"; do
    value=$(awk -v v="${med[$client$count.$key]}" -v s="$5" 'BEGIN {printf "%.3g", v * s}')
    text+=" $client $value$4 [${med[$client$count.$key.all]}]"
    [[ -n $lighter && ($client == ours || $client == was) ]] &&
      text+=" ($(ratio "${med[$client$count.$key]}" "${med[$lighter$count.$key]}")x $lighter)"
  done
  echo "$text"
}
for count in $counts; do
  loads=()
  for client in "${turns[@]}"; do loads+=(${med[$client$count.load.all]}); done
  echo "$count paused torrents (load average at the runs' start $(printf '%s\n' "${loads[@]}" |
    sort -g | sed -n '1p;$p' | paste -sd-))"
  line "$count" cpu_s "CPU-s of the tree, 20-30 s" "" 1
  line "$count" pss_mb "PSS of the tree at 30 s" " MiB" 1
  line "$count" drawn_ms "launch to the list drawn" " s" 0.001
done
echo "bare WebKitGTK window: PSS ${med[bare.pss_mb]} MiB [${med[bare.pss_mb.all]}]," \
  "CPU-s ${med[bare.cpu_s]} [${med[bare.cpu_s.all]}]"
for client in "${turns[@]}"; do
  [[ $client == ours || $client == was ]] && [[ -n ${med[${client}0.pss_mb]:-} ]] &&
    echo "$client with no torrents: PSS $(ratio "${med[${client}0.pss_mb]}" "${med[bare.pss_mb]}")x the bare window's"
  text="$client: PSS added per 1,000 torrents:"
  for count in $counts; do
    ((count > 0)) && [[ -n ${med[${client}0.pss_mb]:-} ]] && text+=" $(awk -v a="${med[$client$count.pss_mb]}" \
      -v b="${med[${client}0.pss_mb]}" -v n="$count" 'BEGIN {printf "%.1f", (a - b) * 1000 / n}') MiB at $count;"
  done
  [[ $text == *MiB* ]] && echo "${text%;}"
done
for name in "${names[@]}"; do
  ((med[$name.unsettled] == 0)) ||
    echo "note: $name still changed within 3 s of the end of the watch in ${med[$name.unsettled]} of" \
      "$rounds rounds: its list may not have been drawn by then (see its last picture)"
done
if [[ -n ${THREADS:-} ]]; then
  for name in "${names[@]}"; do
    echo "busiest threads of $name, round $rounds (CPU ms in 10 s, process and thread ids, process/thread):"
    figure "$name" "$rounds" thread | head -n 12 | sed 's/^/  /'
  done
fi
echo "desktop_peers: done, load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n ${PERF:-} ]]; then
  for data in "$PERF"/*.data; do
    [[ -f $data ]] || continue
    bench/desktop_perf_report.py "$data" "${data%.data}.txt" >"${data%.data}.report"
    echo "desktop_peers: where the CPU went: ${data%.data}.report"
  done
fi
