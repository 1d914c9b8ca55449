#!/usr/bin/env bash
# The real program under Xvfb beside a bare WebKitGTK window of the same size, in the
# same run: how long until the window shows its list, how many pictures it shows on
# the way, and what the whole process tree (the web view's processes included) costs
# at rest, 15 to 25 s after start, with sessions of 0, 100 and 1,000 paused torrents.
#
#   bench/desktop_at_rest.sh [BUILD_DIR]        ROUNDS=3 COUNTS="0 100 1000" by default
#
# BEFORE=path/to/an/older/quillbrook-client runs that program too, in the same rounds
# (its figures are named "was0", "was100", ...), for before-and-after figures under the
# same load.
#
# FRAMES_DIR=folder keeps every distinct picture each run showed (PPM files), to look
# at; saving them slows the watch, so such a run's figures are not for comparing.
#
# Each run starts in a fresh home (XDG folders in a temporary folder), with its own
# session folder written by desktop_session_tool. The engine runs offline (no DHT,
# local discovery or uTP) and listens on a port the system picks, so nothing leaves
# the machine. Xvfb, the session bus and every program run are ended by their ids.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${ROUNDS:-3}
counts=${COUNTS:-0 100 1000}
program=$build/src/quillbrook-client
probe=$build/bench/desktop_probe
bare=$build/bench/bare_webview
tool=$build/bench/desktop_session_tool
before=${BEFORE:-}
for binary in "$program" "$probe" "$bare" "$tool" ${before:+"$before"}; do
  [[ -x $binary ]] || { echo "desktop_at_rest: $binary is not built" >&2; exit 1; }
done
source bench/lib.sh
bench_work_dir desktop

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "desktop_at_rest: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
dbus-daemon --session --fork --nosyslog --print-address=4 --print-pid=5 \
  4>"$work/dbus.address" 5>"$work/dbus.pid"
pids+=("$(cat "$work/dbus.pid")")
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/dbus.address")
export NO_AT_BRIDGE=1 GTK_A11Y=none QB_TEST_ENGINE_OFFLINE=1

# run_one NAME TORRENTS TITLE COMMAND...: one start in a fresh home; the probe's
# figures go to $work/NAME.ROUND.txt.
run_one() {
  local name=$1 torrents=$2 title=$3
  shift 3
  local home=$work/home-$name-$round
  mkdir -p "$home"/{home,data,cache,config,runtime,downloads}
  chmod 700 "$home/runtime"
  local save=()
  if [[ -n ${FRAMES_DIR:-} ]]; then
    mkdir -p "$FRAMES_DIR/$name.$round"
    save=(--save-frames "$FRAMES_DIR/$name.$round")
  fi
  if [[ $torrents != - ]]; then
    "$tool" "$home/data/com.quillbrook.client" "$home/downloads" "$torrents"
  fi
  HOME=$home/home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
    XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/runtime \
    "$probe" --title "$title" "${save[@]}" -- "$@" >"$work/$name.$round.txt" 2>"$work/$name.$round.log" ||
    { echo "desktop_at_rest: $name failed:" >&2; cat "$work/$name.$round.log" >&2; exit 1; }
  rm -rf "$home"
}

names=(bare)
for count in $counts; do
  [[ -n $before ]] && names+=("was$count")
  names+=("ours$count")
done

echo "desktop_at_rest: $rounds rounds, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  run_one bare - "Bare WebKitGTK" "$bare"
  for count in $counts; do
    [[ -n $before ]] && run_one "was$count" "$count" "Quillbrook Client" "$before"
    run_one "ours$count" "$count" "Quillbrook Client" "$program"
  done
done
echo "desktop_at_rest: done, load average $(cut -d' ' -f1-3 /proc/loadavg)"

declare -A med
collect_medians "$rounds" drawn_ms frames scrollbar_frames cpu_s pss_mb processes

# One line per measure: the median of the rounds, then every round in brackets.
line() {  # line KEY LABEL UNIT SCALE
  local key=$1 label=$2 text name value
  text=$(printf '%-34s' "$label")
  for name in "${names[@]}"; do
    value=$(awk -v v="${med[$name.$key]}" -v s="$4" 'BEGIN {printf "%.3g", v * s}')
    text+=" $name $value$3"
    [[ $name != bare && $key != *frames ]] && text+=" ($(ratio "${med[$name.$key]}" "${med[bare.$key]}")x)"
    text+=" [${med[$name.$key.all]}]"
  done
  echo "$text"
}
line cpu_s "CPU-s of the tree, 15-25 s" "" 1
line pss_mb "PSS of the tree at 25 s" " MiB" 1
line drawn_ms "start to last change of the window" " s" 0.001
line frames "pictures shown until then" "" 1
line scrollbar_frames "scroll bar fade changes" "" 1
line processes "processes in the tree" "" 1
for program_name in was ours; do
  if [[ -n ${med[${program_name}0.drawn_ms]:-} && -n ${med[${program_name}100.drawn_ms]:-} ]]; then
    echo "$program_name: 100 paused drawn after the empty state: $(awk \
      -v a="${med[${program_name}100.drawn_ms]}" -v b="${med[${program_name}0.drawn_ms]}" \
      'BEGIN {printf "%.2f", (a - b) / 1000}') s"
  fi
done
for name in "${names[@]}"; do
  ((med[$name.unsettled] == 0)) ||
    echo "note: $name still changed within 3 s of the end of the watch in ${med[$name.unsettled]} of $rounds rounds"
done
