# Sourced by the window suites: a private Xvfb display and D-Bus session bus with the
# XDG folders in a temporary home, the program's window found by its title, and every
# process the suite started ended by its PID when the suite exits.
#
# Sets `work` (the temporary folder, removed at exit); `pids` and `helpers` collect the
# PIDs to end. The suite defines `fail`.

work=$(mktemp -d "/tmp/qb-${session_name:-window}.XXXXXX")
pids=()
helpers=()
session_cleanup() {
  local pid
  for pid in "${pids[@]}" "${helpers[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [[ -n ${DBUS_PID:-} ]] && kill "$DBUS_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap session_cleanup EXIT

# Xvfb on a free display, the XDG folders under $work, a private session bus for the
# program's notifications and file-manager calls.
start_session() {
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$work/display")"

  mkdir -p "$work"/{home,data,cache,config,runtime}
  chmod 700 "$work/runtime"
  export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache \
    XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
  # No accessibility bus: it would outlive the program.
  export NO_AT_BRIDGE=1 GTK_A11Y=none
  dbus-daemon --session --fork --nosyslog --print-address=4 --print-pid=5 \
    4>"$work/dbus.address" 5>"$work/dbus.pid"
  DBUS_PID=$(cat "$work/dbus.pid")
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/dbus.address")
  # The real engine starts with the program: keep it off the network (no DHT, local
  # discovery or uTP).
  export QB_TEST_ENGINE_OFFLINE=1
}

find_window() {
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name '^Quillbrook Client$' 2>/dev/null | head -n1 || true)
    if [[ -n $id ]]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Starts the program given, its standard error into $work/first.log; sets `first` (its
# PID) and `window`, and returns once the page shows.
start_program() {
  "$1" 2>"$work/first.log" &
  first=$!
  pids+=("$first")
  window=$(find_window) || fail "no window titled 'Quillbrook Client' from $1"
  note_helpers "$first"
  wait_rendered "$window" "$work/rendered.png" || fail "the page of $1 did not render"
}

# Waits up to 30 s until the window shows more than a blank page (the page has
# rendered), then keeps a picture of the screen in the file given.
wait_rendered() {
  local colours
  for _ in $(seq 60); do
    colours=$(import -window "$1" png:- 2>/dev/null | convert - -format %k info: 2>/dev/null || echo 0)
    if ((colours > 16)); then
      import -window root "$2"
      return 0
    fi
    sleep 0.5
  done
  return 1
}

# Whether a dialog of the page shows over the light page, which it dims: the window's
# mean grey level falls from about 96 % to about 68 %.
dimmed() {
  local grey
  grey=$(import -window "$1" png:- | convert - -colorspace Gray -format '%[fx:int(100*mean)]' info:)
  ((grey < 85))
}

# Waits up to 10 s for a visible window titled "Quillbrook Client" other than the one
# given (the main window): the program's own dialogs carry its name. Prints its id.
find_dialog() {
  local id
  for _ in $(seq 100); do
    for id in $(xdotool search --onlyvisible --name '^Quillbrook Client$' 2>/dev/null); do
      if [[ $id != "$1" ]]; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

geometry() {  # prints "width height x y"
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
    /^  Width:/{w=$NF} /^  Height:/{h=$NF} END{print w, h, x, y}'
}

# The web view's helper processes are children of the program; their PIDs are noted
# while it runs so that none outlives the test.
note_helpers() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    [[ " ${helpers[*]} " == *" $child "* ]] || helpers+=("$child")
  done
}
end_helpers() {
  local pid
  for _ in $(seq 50); do
    local alive=0
    for pid in "${helpers[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  helpers=()
}

exit_code=
wait_exit() {  # waits up to 60 s for a child PID; sets exit_code (or "timeout")
  local pid=$1
  exit_code=timeout
  for _ in $(seq 600); do
    note_helpers "$pid"
    if ! kill -0 "$pid" 2>/dev/null; then
      exit_code=0
      wait "$pid" || exit_code=$?
      end_helpers
      return 0
    fi
    sleep 0.1
  done
}
