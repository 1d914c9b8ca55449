#!/usr/bin/env bash
# The real program under Xvfb: the window opens titled "Quillbrook Client" at
# 1040 × 720; a second launch hands its working directory and arguments to the first
# and exits with code 0; closing the window ends the first with code 0 and writes
# ".window-state.json" with the ten keys, which the next start restores. Under a
# window manager: a double click on the page's title bar toggles maximise and a drag
# moves the window; "Paste magnet link" reads the X clipboard; the remove confirmation
# is the program's own modal dialog, and its answer reaches the page.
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
# A program without the web process extension beside it, which hands the page its
# events, says so and ends with 101.
mkdir -p "$work/alone/bin"
cp "$program" "$work/alone/bin/"
code=0
"$work/alone/bin/quillbrook-client" 2>"$work/alone.log" || code=$?
[[ $code == 101 ]] || fail "start without the page's event extension exited with $code, expected 101"
grep -qxF "Failed to setup app: the page's event extension $work/alone/lib/quillbrook-client/web-extensions/quillbrook-page-events.so is missing" \
  "$work/alone.log" || fail "no message for the missing extension: $(cat "$work/alone.log")"
echo "run-window: without the page's event extension: exit code 101, $(head -n1 "$work/alone.log")"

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
echo "run-window: page commands, refusals, worker answers, events, a dropped file, link clicks, reveal, file and script dialogs and window commands work through the bridge"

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

# --- the page in the real window, under the window manager
start_page() {  # returns once the page shows its first list
  start_program "$program"
  sleep 1
}
close_program() {
  python3 tests/e2e/wm_message.py close "$window"
  wait_exit "$first"
  [[ $exit_code == 0 ]] || fail "the program ended with '$exit_code'"
}
clipboard_holds() {  # waits up to 5 s until the X clipboard holds the text given
  for _ in $(seq 50); do
    [[ $(xclip -selection clipboard -o 2>/dev/null) == "$1" ]] && return 0
    sleep 0.1
  done
  return 1
}
set_clipboard() {  # an X client that owns the clipboard until another client takes it
  printf %s "$1" | xclip -selection clipboard -t "text/plain;charset=utf-8" -quiet >/dev/null 2>&1 &
  pids+=($!)
  clipboard_holds "$1" || fail "xclip did not take the clipboard"
}

# The title bar: a real double click toggles maximise, there and back; a press and
# drag moves the window. A spot of the title bar between the logo and the buttons.
rm -f "$state"
start_page
xdotool mousemove --window "$window" 500 24 click --repeat 2 --delay 80 1
for _ in $(seq 50); do is_maximized "$window" && break; sleep 0.1; done
is_maximized "$window" || fail "a double click on the title bar did not maximise the window"
# GDK makes a press within twice the double-click time of a double click's first press
# a triple click, which toggles nothing (as on GTK's own title bars): the next double
# click comes after that.
sleep 1
xdotool mousemove --window "$window" 500 24 click --repeat 2 --delay 80 1
for _ in $(seq 50); do is_maximized "$window" || break; sleep 0.1; done
is_maximized "$window" && fail "a second double click on the title bar did not restore the window"
sleep 0.5
read -r _ _ x y < <(geometry "$window")
xdotool mousemove --window "$window" 500 24 mousedown 1
for _ in $(seq 8); do
  xdotool mousemove_relative --sync 10 6
  sleep 0.05
done
xdotool mouseup 1
sleep 0.5
read -r _ _ moved_x moved_y < <(geometry "$window")
((moved_x - x >= 60 && moved_y - y >= 36)) ||
  fail "dragging the title bar by 80,48 moved the window from $x,$y to $moved_x,$moved_y"
echo "run-window: a double click on the title bar maximises the window and restores it; a drag moves it"

# "Paste magnet link" on the empty state opens the add dialog holding the clipboard's
# magnet link in its field, which has the focus: copied back out, it is the same text.
magnet='magnet:?xt=urn:btih:fedcba9876543210fedcba9876543210fedcba98&dn=From%20the%20clipboard'
set_clipboard "$magnet"
# The button, in the middle of the empty state of the 1040 × 720 window.
xdotool mousemove --window "$window" 582 468 click 1
for _ in $(seq 20); do dimmed "$window" && break; sleep 0.25; done
import -window root "$artifacts/window-pasted-magnet.png"
dimmed "$window" || fail "Paste magnet link opened no add dialog (see window-pasted-magnet.png)"
set_clipboard placeholder
xdotool key ctrl+a ctrl+c
clipboard_holds "$magnet" ||
  fail "the add dialog's magnet field holds '$(xclip -selection clipboard -o 2>/dev/null)'"
close_program
echo "run-window: Paste magnet link opened the add dialog on the clipboard's magnet link"

# The remove confirmation is the program's own dialog, titled with its name, modal to
# the main window; cancelling keeps the torrent, OK removes it. A library of one
# torrent as a previous run leaves it; pictures in light and dark at the smallest and
# the default window size.
data=$XDG_DATA_HOME/com.quillbrook.client
session_tool=$root/build/bench/desktop_session_tool
[[ -x $session_tool ]] || fail "$session_tool is not built"
"$session_tool" "$data" "$work/downloads" 1 || fail "the library could not be written"
in_library() {
  python3 -c 'import json, sys; sys.exit(0 if json.load(open(sys.argv[1]))["torrents"] else 1)' \
    "$data/session/session.json"
}
start_with() {  # appearance width height
  sed -i "s/\"appearance\": \"[a-z]*\"/\"appearance\": \"$1\"/" "$data/settings.json"
  printf '{"main":{"width":%d,"height":%d,"x":100,"y":80,"prev_x":100,"prev_y":80,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}}' \
    "$2" "$3" >"$state"
  # The system's dialogs follow the system's theme: dark with the dark page.
  if [[ $1 == dark ]]; then GTK_THEME=Adwaita:dark start_page; else start_page; fi
  read -r width height _ _ < <(geometry "$window")
  [[ "$width $height" == "$2 $3" ]] || fail "the window is ${width}x$height, expected $2x$3"
}
ask_remove() {  # chooses Remove in the row's menu; sets dialog
  # A press on the empty list first closes a menu left open.
  xdotool mousemove --window "$window" $((width / 2)) $((height - 100)) click 1
  xdotool mousemove --window "$window" $((width - 38)) 140 click 1
  sleep 0.3
  xdotool mousemove --window "$window" $((width - 165)) 251 click 1
  dialog=$(find_dialog "$window") || {
    import -window root "$artifacts/window-no-confirmation.png"
    fail "no dialog titled 'Quillbrook Client' asked before removing (see window-no-confirmation.png)"
  }
  xprop -id "$dialog" WM_TRANSIENT_FOR | grep -q "# $(printf '0x%x' "$window")$" ||
    fail "the confirmation is not transient for the main window: $(xprop -id "$dialog" WM_TRANSIENT_FOR)"
  xprop -id "$dialog" _NET_WM_STATE | grep -q _NET_WM_STATE_MODAL ||
    fail "the confirmation is not modal: $(xprop -id "$dialog" _NET_WM_STATE)"
  sleep 0.5
}
picture() {  # file: the main window with the dialog over it
  local x y
  read -r _ _ x y < <(geometry "$window")
  import -window root -crop "${width}x$height+$x+$y" +repage "$artifacts/$1"
}
answer() {  # xdotool arguments, with the dialog focused; waits until it has gone
  xdotool windowfocus --sync "$dialog"
  xdotool "$@"
  for _ in $(seq 50); do
    xdotool search --onlyvisible --name '^Quillbrook Client$' 2>/dev/null | grep -qx "$dialog" || return 0
    sleep 0.1
  done
  fail "the confirmation stayed open after xdotool $*"
}
kept() {  # the torrent is still there a while after the answer
  sleep 1.5
  in_library || fail "the torrent was removed although the confirmation was $1"
}
start_with light 1040 720
ask_remove
picture window-confirm-light-1040x720.png
answer key Escape
kept "cancelled with Escape"
ask_remove
read -r dialog_width dialog_height _ _ < <(geometry "$dialog")
answer mousemove --window "$dialog" $((dialog_width / 4)) $((dialog_height - 18)) click 1
kept "cancelled with a click on Cancel"
close_program
start_with dark 760 560
ask_remove
picture window-confirm-dark-760x560.png
answer key Escape
close_program
start_with light 760 560
ask_remove
picture window-confirm-light-760x560.png
answer key Escape
close_program
start_with dark 1040 720
ask_remove
picture window-confirm-dark-1040x720.png
answer key Return
for _ in $(seq 50); do in_library || break; sleep 0.1; done
in_library && fail "OK in the confirmation did not remove the torrent"
close_program
echo "run-window: the remove confirmation is a modal dialog titled 'Quillbrook Client'; cancelled it keeps the torrent, confirmed it removes it"

kill "$wm" 2>/dev/null || true
wait "$wm" 2>/dev/null || true
grep -q '^\[  PASSED  \] 1 test' "$work/bridge.log" || fail "bridge test did not run"
echo "run-window: PASS"
