#!/usr/bin/env bash
# The real program under Xvfb: the window opens titled "Quillbrook Client" at
# 1040 × 720; a second launch hands its working directory and arguments to the first
# and exits with code 0; closing the window ends the first with code 0 and writes
# ".window-state.json" with the ten keys, which the next start restores.
# Starts its own Xvfb and D-Bus session in a temporary home and ends them by PID.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
program=$root/build/src/quillbrook-client
artifacts=$root/tests/e2e/artifacts
[[ -x $program ]] || { echo "run-window: $program is not built" >&2; exit 1; }
mkdir -p "$artifacts"

source tests/e2e/window-session.sh
fail() {
  echo "run-window: FAIL: $*" >&2
  [[ -f $work/first.log ]] && sed 's/^/  first: /' "$work/first.log" >&2
  exit 1
}
start_session
export QB_TEST_REPORT_SECOND_INSTANCE=1

# --- a shell that cannot start ends with 101 and the fatal message
code=0
env -u DISPLAY -u WAYLAND_DISPLAY "$program" 2>"$work/nodisplay.log" || code=$?
[[ $code == 101 ]] || fail "start without a display exited with $code, expected 101"
grep -q '^failed to run Quillbrook Client: ' "$work/nodisplay.log" ||
  fail "no fatal message without a display: $(cat "$work/nodisplay.log")"
echo "run-window: without a display: exit code 101, $(head -n1 "$work/nodisplay.log")"

# --- first launch, from a session whose soft descriptor limit is the usual 1,024: the
# program raises it to the hard one (at most 65,536)
(ulimit -Sn 1024 && exec "$program") 2>"$work/first.log" &
first=$!
pids+=("$first")
window=$(find_window) || fail "no window titled 'Quillbrook Client'"
note_helpers "$first"
read -r soft hard < <(awk '/^Max open files/ { print $4, $5 }' "/proc/$first/limits")
[[ $hard == unlimited ]] && expected=65536 || expected=$((hard < 65536 ? hard : 65536))
[[ $soft == "$expected" ]] || fail "soft descriptor limit $soft, expected $expected (hard $hard)"
echo "run-window: soft descriptor limit raised to $soft"
read -r width height x y < <(geometry "$window")
[[ $width == 1040 && $height == 720 ]] || fail "window is ${width}x${height}, expected 1040x720"
# Centred on the 1600 × 1000 screen.
[[ $x == 280 && $y == 140 ]] || fail "window at $x,$y, expected centred at 280,140"
echo "run-window: window 'Quillbrook Client' ${width}x${height} at $x,$y"

# Let the page render, then keep a picture of the screen.
sleep 2
import -window root "$artifacts/window.png"

# A connection to the receiver that sends a hand-over's header and nothing more, held
# while the launches below hand over: the first closes it after its deadline.
marker=$XDG_DATA_HOME/com.quillbrook.client/com.quillbrook.client-sim
python3 - "$(head -n1 "$marker")" >"$work/stalled.log" 2>&1 <<'PY' &
import socket, struct, sys, time
client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
client.connect(sys.argv[1])
client.sendall(struct.pack("=II", 1542, 1000))
start = time.monotonic()
client.settimeout(20)
try:
    print("closed" if client.recv(1) == b"" else "answered", round(time.monotonic() - start))
except socket.timeout:
    print("open")
PY
stalled=$!
pids+=("$stalled")

# --- second launch with arguments, from a working directory holding "|": every
# argument arrives whole, byte for byte, "|" and bytes that are not UTF-8 included
cwd="$work/in|here"
mkdir -p "$cwd"
latin=$'latin\xe9.torrent'
code=0
(cd "$cwd" && "$program" "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a|b" \
  "/x/a|b.torrent" "/tmp/file name.torrent" "$latin" 2>"$work/second.log") || code=$?
[[ $code == 0 ]] || fail "second launch exited with $code"
kill -0 "$first" 2>/dev/null || fail "the first instance ended after the hand-over"
expected="second-instance (after setup) cwd=$cwd arg=$program arg=magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a|b arg=/x/a|b.torrent arg=/tmp/file name.torrent arg=$latin"
LC_ALL=C grep -qxF "$expected" "$work/first.log" || fail "hand-over not received as expected: $expected"
# A launch with no arguments hands over a list of one entry, its program path.
(cd "$work" && "$program" 2>>"$work/second.log") || fail "bare second launch failed"
grep -qxF "second-instance (after setup) cwd=$work arg=$program" "$work/first.log" ||
  fail "bare hand-over not received"
# One instance per data folder, whatever the launch says of its runtime folder or its
# display: another runtime folder, one that does not exist, no display at all.
mkdir -p "$work/other-runtime"
chmod 700 "$work/other-runtime"
n=0
for variant in "XDG_RUNTIME_DIR=$work/other-runtime" "XDG_RUNTIME_DIR=$work/missing-runtime" \
  "-u DISPLAY -u WAYLAND_DISPLAY"; do
  n=$((n + 1))
  code=0
  (cd "$work" && env $variant "$program" "/variant/$n.torrent" 2>>"$work/second.log") || code=$?
  [[ $code == 0 ]] || fail "second launch with $variant exited with $code: $(tail -n1 "$work/second.log")"
  grep -qxF "second-instance (after setup) cwd=$work arg=$program arg=/variant/$n.torrent" \
    "$work/first.log" || fail "second launch with $variant did not hand over"
done
sleep 1
import -window root "$artifacts/after-handover.png"
echo "run-window: second launches handed over and exited with 0, from another runtime folder and without a display too"
wait "$stalled" || true
read -r outcome after <"$work/stalled.log" || true
[[ $outcome == closed && $after -le 10 ]] ||
  fail "a connection with only a header was not closed in time: $(cat "$work/stalled.log")"
echo "run-window: a connection that sent only a header was closed after ${after} s while the launches handed over"

# --- closing the window ends the first with 0 and writes the window state
python3 tests/e2e/wm_message.py close "$window"
wait_exit "$first"
[[ $exit_code == 0 ]] || fail "first instance ended with '$exit_code' after the window closed"
state=$XDG_DATA_HOME/com.quillbrook.client/.window-state.json
[[ -f $state ]] || fail "no $state"
python3 - "$state" <<'PY' || fail "window state file is not as expected"
import json, sys
text = open(sys.argv[1]).read()
data = json.loads(text, object_pairs_hook=lambda pairs: pairs)
assert [k for k, _ in data] == ["main"], data
keys = [k for k, _ in data[0][1]]
assert keys == ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible",
                "decorated", "fullscreen"], keys
record = dict(data[0][1])
assert (record["width"], record["height"]) == (1040, 720), record
assert text.startswith('{\n  "main": {\n    "width": '), text[:40]
PY
echo "run-window: window closed, exit code 0, .window-state.json has the ten keys"

# --- the next start restores a saved size and position
cat >"$state" <<'JSON'
{
  "main": {
    "width": 900,
    "height": 640,
    "x": 100,
    "y": 80,
    "prev_x": 100,
    "prev_y": 80,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
}
JSON
"$program" 2>"$work/first.log" &
first=$!
pids+=("$first")
window=$(find_window) || fail "no window on the second start"
read -r width height x y < <(geometry "$window")
[[ "$width $height $x $y" == "900 640 100 80" ]] ||
  fail "restored window is ${width}x${height} at $x,$y, expected 900x640 at 100,80"
python3 tests/e2e/wm_message.py close "$window"
wait_exit "$first"
[[ $exit_code == 0 ]] || fail "second start ended with '$exit_code'"
echo "run-window: saved size and position restored"

# --- a hand-over already waiting when the first instance's loop starts is handled only
# once the setup hook has run (a lone magnet then finds the deep-link listener). The
# first is stopped as soon as it listens, which is before its loop runs unless the
# machine is slow, while the second's message waits in the socket.
code=0
"$program" 2>"$work/first.log" &
first=$!
pids+=("$first")
for _ in $(seq 2000); do
  compgen -G "$XDG_RUNTIME_DIR/com.quillbrook.client-sic-*" >/dev/null && break
  sleep 0.005
done
kill -STOP "$first"
magnet=magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcdef
(cd "$work" && "$program" "$magnet" 2>>"$work/second.log") &
second=$!
pids+=("$second")
sleep 1
kill -CONT "$first"
wait "$second" || code=$?
[[ $code == 0 ]] || fail "a launch while the first was starting exited with $code"
grep -qxF "second-instance (after setup) cwd=$work arg=$program arg=$magnet" "$work/first.log" ||
  fail "a hand-over waiting at the start was not handled after the setup"
window=$(find_window) || fail "no window after a hand-over at the start"
note_helpers "$first"
python3 tests/e2e/wm_message.py close "$window"
wait_exit "$first"
[[ $exit_code == 0 ]] || fail "the first instance ended with '$exit_code'"
echo "run-window: a hand-over waiting at the start is handled once the setup has run"

# --- a runtime folder too long for a socket's address: the first listens in a private
# folder instead, and a second launch with the same runtime folder finds it
long_runtime=$work/$(printf 'r%.0s' $(seq 60))
mkdir -p "$long_runtime"
chmod 700 "$long_runtime"
XDG_RUNTIME_DIR=$long_runtime "$program" 2>"$work/first.log" &
first=$!
pids+=("$first")
window=$(find_window) || fail "no window with a long runtime folder: $(cat "$work/first.log")"
code=0
(cd "$work" && XDG_RUNTIME_DIR=$long_runtime "$program" /long/runtime.torrent 2>>"$work/second.log") || code=$?
[[ $code == 0 ]] || fail "a second launch with a long runtime folder exited with $code"
grep -qxF "second-instance (after setup) cwd=$work arg=$program arg=/long/runtime.torrent" \
  "$work/first.log" || fail "a second launch with a long runtime folder did not hand over"
python3 tests/e2e/wm_message.py close "$window"
wait_exit "$first"
[[ $exit_code == 0 ]] || fail "the first instance with a long runtime folder ended with '$exit_code'"
echo "run-window: with a runtime folder too long for a socket, a second launch still hands over"

# --- notifications through libnotify: with a real server (dunst) on the session bus,
# then on a bus without one
# A bus that starts no service on demand, so that no installed server answers there.
cat >"$work/bare-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bare-bus.conf" --fork --nosyslog --print-address=4 \
  --print-pid=5 4>"$work/bare-bus.address" 5>"$work/bare-bus.pid"
bare_bus_pid=$(cat "$work/bare-bus.pid")
code=0
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bare-bus.address") QB_NOTIFICATION_TESTS=none \
  "$root/build/tests/shell_gtk_test" --gtest_filter='GtkNotifications.*' >"$work/notify-none.log" 2>&1 || code=$?
kill "$bare_bus_pid" 2>/dev/null || true
[[ $code == 0 ]] || { sed 's/^/  notify: /' "$work/notify-none.log" >&2; fail "notifications without a server"; }
printf '[global]\nmarkup = full\n[urgency_low]\ntimeout = 1\n[urgency_normal]\ntimeout = 1\n' >"$work/dunstrc"
dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
dunst_pid=$!
pids+=("$dunst_pid")
for _ in $(seq 100); do dunstctl count >/dev/null 2>&1 && break; sleep 0.1; done
QB_NOTIFICATION_TESTS=server "$root/build/tests/shell_gtk_test" --gtest_filter='GtkNotifications.*' \
  >"$work/notify.log" 2>&1 || { sed 's/^/  notify: /' "$work/notify.log" "$work/dunst.log" >&2; fail "notifications with a server"; }
grep -q "Unable to parse markup" "$work/dunst.log" && fail "the server could not read a notification's markup"
kill "$dunst_pid" 2>/dev/null || true
wait "$dunst_pid" 2>/dev/null || true
echo "run-window: notifications reach the server in order with their text as given, and go quietly without one"

# --- the command bridge in the real web view (a test page on the same display), with
# a window manager for maximising and full screen
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm=$!
pids+=("$wm")
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || fail "the window manager did not start"
QB_WINDOW_TESTS=1 "$root/build/tests/shell_gtk_test" >"$work/bridge.log" 2>&1 &
bridge=$!
pids+=("$bridge")
wait_exit "$bridge"
[[ $exit_code == 0 ]] || { sed 's/^/  bridge: /' "$work/bridge.log" >&2; fail "bridge test failed ($exit_code)"; }
echo "run-window: page commands, refusals, worker answers, events, a dropped file, link clicks, reveal, file dialogs and window commands work through the bridge"

# --- a window closed maximised reopens maximised and keeps its normal size
is_maximized() {
  xprop -id "$1" _NET_WM_STATE 2>/dev/null | grep -q _NET_WM_STATE_MAXIMIZED_VERT
}
check_state() {  # maximized width height
  python3 - "$state" "$@" <<'PY' || fail "window state after a maximised run is not as expected"
import json, sys
record = json.load(open(sys.argv[1]))["main"]
maximized, width, height = sys.argv[2] == "true", int(sys.argv[3]), int(sys.argv[4])
assert (record["maximized"], record["width"], record["height"]) == (maximized, width, height), record
PY
}
"$program" 2>"$work/first.log" &
first=$!
pids+=("$first")
window=$(find_window) || fail "no window under the window manager"
note_helpers "$first"
python3 tests/e2e/wm_message.py maximize "$window"
for _ in $(seq 50); do is_maximized "$window" && break; sleep 0.1; done
is_maximized "$window" || fail "the window manager did not maximise the window"
sleep 0.5
python3 tests/e2e/wm_message.py close "$window"
wait_exit "$first"
[[ $exit_code == 0 ]] || fail "maximised run ended with '$exit_code'"
check_state true 900 640
"$program" 2>"$work/first.log" &
first=$!
pids+=("$first")
window=$(find_window) || fail "no window on the maximised start"
note_helpers "$first"
for _ in $(seq 50); do is_maximized "$window" && break; sleep 0.1; done
is_maximized "$window" || fail "the window did not reopen maximised"
python3 tests/e2e/wm_message.py close "$window"
wait_exit "$first"
[[ $exit_code == 0 ]] || fail "second maximised run ended with '$exit_code'"
check_state true 900 640
echo "run-window: a maximised window reopens maximised with its normal size kept"

kill "$wm" 2>/dev/null || true
wait "$wm" 2>/dev/null || true
grep -q '^\[  PASSED  \] 1 test' "$work/bridge.log" || fail "bridge test did not run"
echo "run-window: PASS"
