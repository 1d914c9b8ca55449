#!/usr/bin/env bash
# The program as installed. Checks that scripts/run installs none of the tests' and
# benchmarks' tools. Builds the Debian package from the build folder and checks
# what it holds (its fields, `dpkg-deb -c`, lintian with the project's overrides), the
# desktop entry (desktop-file-validate) and the metainfo (appstreamcli validate), and
# that `cmake --install --prefix` installs the same files. Then, with the package
# unpacked into a sandbox (`dpkg -x`), its share/applications indexed by
# update-desktop-database and XDG_DATA_DIRS and HOME pointing into the sandbox: the
# desktop names the program's entry as the handler of magnet links and .torrent files;
# a magnet link opened as a browser opens it (xdg-open) starts the installed program,
# which shows its window; a .torrent file opened the same way reaches that window; and
# closing the window ends the program with code 0; Launch at login, turned on in the
# installed program's settings, writes an autostart entry that runs the installed program.
# Starts its own Xvfb and D-Bus session in a temporary home and ends them by PID.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$root/${QB_BUILD_DIR:-build}
artifacts=$root/tests/e2e/artifacts
[[ -x $build/src/quillbrook-client ]] || { echo "run-install: the program is not built" >&2; exit 1; }
mkdir -p "$artifacts"

session_name=install
source tests/e2e/window-session.sh
fail() {
  echo "run-install: FAIL: $*" >&2
  [[ -f $work/first.log ]] && sed 's/^/  first: /' "$work/first.log" >&2
  # A program that could not open the display: what the display server said.
  [[ -n ${DISPLAY:-} ]] && echo "  DISPLAY=$DISPLAY" >&2
  [[ -s $work/xvfb.log ]] && tail -n 20 "$work/xvfb.log" | sed 's/^/  xvfb: /' >&2
  exit 1
}

app_id=com.quillbrook.client
version=$(sed -n 's/^project(quillbrook_client VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
architecture=$(dpkg --print-architecture)

# --- what scripts/run installs: none of the tests' and benchmarks' tools
scripts/setup run --list | sort >"$work/run-packages"
scripts/setup --list | sort >"$work/all-packages"
comm -23 "$work/run-packages" "$work/all-packages" | grep . && fail "scripts/setup run lists packages that scripts/setup does not"
for tool in nginx-light wrk hyperfine qbittorrent-nox libbenchmark-dev aria2 transmission-cli \
  mktorrent googletest chromium xvfb lintian; do
  grep -qxF "$tool" "$work/run-packages" && fail "scripts/setup run installs $tool"
done
echo "run-install: scripts/run installs $(wc -l <"$work/run-packages") packages, none of the tests' or benchmarks' tools"

# --- the package
rm -f "$build"/package/quillbrook-client_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$build/package/quillbrook-client_${version}_${architecture}.deb
[[ -f $deb ]] || fail "no $deb"
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == quillbrook-client ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', expected $version"
[[ $(field Architecture) == "$architecture" ]] || fail "Architecture is '$(field Architecture)'"
# Dependencies come from the binary: the engine, the window and the web view among them.
depends=$(field Depends)
for library in libtorrent-rasterbar2.0 libwebkit2gtk-4.1-0 libgtk-3-0 libnotify4 libc6 libstdc++6; do
  [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] ||
    fail "Depends lacks $library: $depends"
done
echo "run-install: $(basename "$deb"), Depends: $depends"

# Exactly these files, owned by root, the program executable and the rest read-only.
expected=(
  ./usr/bin/quillbrook-client
  ./usr/lib/quillbrook-client/web-extensions/quillbrook-page-events.so
  ./usr/share/applications/$app_id.desktop
  ./usr/share/doc/quillbrook-client/changelog.gz
  ./usr/share/doc/quillbrook-client/copyright
)
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256 512x512 128x128@2; do
  expected+=("./usr/share/icons/hicolor/$size/apps/$app_id.png")
done
expected+=(
  ./usr/share/icons/hicolor/scalable/apps/$app_id.svg
  ./usr/share/man/man1/quillbrook-client.1.gz
  ./usr/share/metainfo/$app_id.metainfo.xml
)
dpkg-deb --contents "$deb" >"$work/contents"
awk '$1 ~ /^-/ {print $6}' "$work/contents" | sort >"$work/files"
printf '%s\n' "${expected[@]}" | sort >"$work/expected"
diff -u "$work/expected" "$work/files" || fail "the package holds other files than expected"
awk '$2 != "root/root" {print}' "$work/contents" | grep . && fail "files not owned by root"
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print}' "$work/contents" | grep . && fail "folders not 0755"
awk '$1 ~ /^-/ && $6 != "./usr/bin/quillbrook-client" && $1 != "-rw-r--r--" {print}' \
  "$work/contents" | grep . && fail "data files not 0644"
grep -q '^-rwxr-xr-x .* ./usr/bin/quillbrook-client$' "$work/contents" || fail "the program is not 0755"
echo "run-install: the package holds the ${#expected[@]} expected files with Debian's owners and modes"

# lintian reads the overrides from the package itself; every override carries its reason.
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian found errors or warnings"; }
grep -v '^N: ' "$work/lintian.log" | sed 's/^/  lintian: /' || true
echo "run-install: lintian passes"

# --- the entry and metainfo as installed
dpkg -x "$deb" "$work/root"
share=$work/root/usr/share
desktop-file-validate "$share/applications/$app_id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$share/metainfo/$app_id.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log" >&2; fail "appstreamcli validate"; }
grep -q "^Exec=quillbrook-client %U$" "$share/applications/$app_id.desktop" || fail "Exec does not take %U"
echo "run-install: desktop entry and metainfo validate"

# cmake --install into a prefix puts the same files there (unstripped).
cmake --install "$build" --prefix "$work/prefix" >/dev/null
(cd "$work/prefix" && find . -type f | sed 's|^\./|./usr/|' | sort) >"$work/prefix-files"
diff -u "$work/expected" "$work/prefix-files" || fail "cmake --install installs other files"
# The build keeps its rendered icons in the installed layout (the configuration's icon
# list is checked against it); the install holds exactly those.
diff -r "$build/share/icons" "$work/prefix/share/icons" || fail "installed icons differ from the build's"
echo "run-install: cmake --install --prefix installs the same files"

# --- the desktop's view of the unpacked package, in a sandbox
update-desktop-database "$share/applications"
start_session
mkdir -p "$work/xdg-config"
# Only the sandbox's entries and defaults count: no system entries, no desktop's own
# lookup, and no browser to fall back on.
export XDG_DATA_DIRS=$share XDG_CONFIG_DIRS=$work/xdg-config XDG_CURRENT_DESKTOP=X-Generic BROWSER=false
export PATH=$work/root/usr/bin:$PATH
unset DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID MATE_DESKTOP_SESSION_ID
for type in x-scheme-handler/magnet application/x-bittorrent; do
  handler=$(xdg-mime query default "$type")
  [[ $handler == "$app_id.desktop" ]] || fail "xdg-mime names '$handler' for $type"
done
echo "run-install: xdg-mime names $app_id.desktop for magnet links and .torrent files"

# A magnet link opened as a browser opens it starts the installed program.
export QB_TEST_REPORT_SECOND_INSTANCE=1
magnet="magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Installed"
(cd "$work" && exec xdg-open "$magnet") 2>"$work/first.log" &
opener=$!
pids+=("$opener")
window=$(find_window) || fail "no window titled 'Quillbrook Client' after xdg-open"
program_pid=$(xdotool getwindowpid "$window")
pids+=("$program_pid")
note_helpers "$program_pid"
[[ $(readlink "/proc/$program_pid/exe") == "$work/root/usr/bin/quillbrook-client" ]] ||
  fail "the window belongs to $(readlink "/proc/$program_pid/exe"), not the installed program"
wait_rendered "$window" "$work/rendered.png" || fail "the installed program's page did not render"
echo "run-install: xdg-open of a magnet link started the installed program; its window shows the page"
# The page takes the link from the queue and opens the add dialog on it, over a dimmed
# page.
for _ in $(seq 60); do dimmed "$window" && break; sleep 0.5; done
import -window root "$artifacts/installed-window.png"
dimmed "$window" || fail "no add dialog opened on the magnet link"
echo "run-install: the add dialog opened on the magnet link"

# A .torrent file opened the same way reaches the running window.
mkdir -p "$work/film"
head -c 100000 /dev/urandom >"$work/film/film.mkv"
mktorrent --no-date --announce http://127.0.0.1:9/announce --output "$work/film.torrent" \
  "$work/film/film.mkv" >/dev/null
code=0
xdg-open "$work/film.torrent" 2>>"$work/second.log" || code=$?
[[ $code == 0 ]] || fail "xdg-open of a .torrent file exited with $code: $(cat "$work/second.log")"
for _ in $(seq 50); do grep -q "arg=$work/film.torrent$" "$work/first.log" && break; sleep 0.1; done
grep -q "^second-instance .* arg=$work/film.torrent$" "$work/first.log" ||
  fail "the .torrent file did not reach the running window"
echo "run-install: xdg-open of a .torrent file handed it to the running window"
sleep 2
import -window root "$artifacts/installed-handover.png"

python3 tests/e2e/wm_message.py close "$window"
wait_exit "$opener"
[[ $exit_code == 0 ]] || fail "xdg-open ended with '$exit_code' after the window closed"
kill -0 "$program_pid" 2>/dev/null && fail "the program still runs after its window closed"
echo "run-install: window closed, the program ended with code 0"

# Start at login, turned on in the settings dialog of the installed program started
# from its own path, writes an autostart entry that runs the installed program.
start_program "$work/root/usr/bin/quillbrook-client"
read -r _ _ x y < <(geometry "$window")
xdotool windowfocus --sync "$window"
xdotool key --window "$window" ctrl+comma
for _ in $(seq 60); do dimmed "$window" && break; sleep 0.5; done
dimmed "$window" || fail "Ctrl+, opened no settings dialog"
# The "Launch at login" switch and "Save settings", where the centred dialog shows them.
xdotool mousemove --sync $((x + 824)) $((y + 229)) click 1
sleep 0.5
xdotool mousemove --sync $((x + 784)) $((y + 601)) click 1
entry=$XDG_CONFIG_HOME/autostart/$app_id.desktop
for _ in $(seq 100); do [[ -f $entry ]] && break; sleep 0.1; done
import -window root "$artifacts/installed-settings.png"
[[ -f $entry ]] || fail "no autostart entry after turning on Launch at login (see installed-settings.png: has the dialog moved?)"
grep -qxF "Exec=$work/root/usr/bin/quillbrook-client" "$entry" ||
  fail "the autostart entry does not run the installed program: $(grep ^Exec= "$entry")"
desktop-file-validate "$entry" || fail "the autostart entry does not validate"
python3 tests/e2e/wm_message.py close "$window"
wait_exit "$first"
[[ $exit_code == 0 ]] || fail "the installed program ended with '$exit_code'"
echo "run-install: Launch at login wrote an autostart entry that runs the installed program"
echo "run-install: PASS"
