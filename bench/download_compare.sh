#!/usr/bin/env bash
# Download speed and CPU time: our engine and qbittorrent-nox (driven through its Web
# API), each TCP only and with its defaults (which prefer uTP), against aria2c,
# each downloading from one libtorrent seeder on loopback that it finds through a
# tracker on 127.0.0.1. Two torrents: one big file, and a folder of 200 files of half
# that size. The programs run in turn, round after round, so that load from elsewhere
# falls on all of them alike. Prints the median wall and CPU seconds of each.
#
#   bench/download_compare.sh [build-dir] [rounds] [big-file-MiB]     (2048 by default)
#   CLIENTS="ours-tcp aria2c" bench/download_compare.sh ...          (a few of them)
set -euo pipefail
build=${1:-build}
rounds=${2:-1}
big_mib=${3:-2048}
bench=$build/bench/download_bench
[[ -x $bench ]] || { echo "build the download_bench target first ($bench)" >&2; exit 1; }
for program in aria2c qbittorrent-nox curl python3; do
  command -v $program >/dev/null || { echo "$program is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qb-download-bench-XXXXXX")
seeder=""
cleanup() {
  if [[ -n $seeder ]]; then kill "$seeder" 2>/dev/null || true; wait "$seeder" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "generating data in $work" >&2
mkdir -p "$work/content/single" "$work/content/folder/Folder"
head -c 64M /dev/urandom > "$work/seed"
for _ in $(seq $((big_mib / 64))); do cat "$work/seed"; done > "$work/content/single/Big.bin"
python3 - "$work/content/folder/Folder" "$work/seed" $((big_mib / 2)) <<'PY'
import os, sys
root, seed, total_mib = sys.argv[1], open(sys.argv[2], "rb").read(), int(sys.argv[3])
size = total_mib * 1024 * 1024 // 200
for i in range(200):
    folder = os.path.join(root, "part%02d" % (i // 20))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%03d.bin" % i), "wb") as out:
        offset = (i * 7919 * 4096) % (len(seed) - size) if len(seed) > size else 0
        while size - out.tell() > 0:
            out.write(seed[offset:offset + size - out.tell()])
PY
rm "$work/seed"

# Prints "wall cpu" of one qbittorrent-nox download; the protocol is "TCP" or "Both".
run_qbittorrent() {
  local torrent=$1 out=$2 protocol=$3 profile=$work/qbt
  local web_port; web_port=$(free_port)
  rm -rf "$profile"; mkdir -p "$profile/qBittorrent/config"
  cat > "$profile/qBittorrent/config/qBittorrent.conf" <<CONF
[LegalNotice]
Accepted=true
[BitTorrent]
Session\DHTEnabled=false
Session\LSDEnabled=false
Session\PeXEnabled=false
Session\QueueingSystemEnabled=false
Session\Port=$(free_port)
Session\BTProtocol=$protocol
[Preferences]
WebUI\Address=127.0.0.1
WebUI\Port=$web_port
WebUI\LocalHostAuth=false
WebUI\CSRFProtection=false
CONF
  local start; start=$(date +%s.%N)
  qbittorrent-nox --profile="$profile" --save-path="$out" --skip-dialog=true "$torrent" >/dev/null 2>&1 &
  local pid=$!
  local done=""
  for _ in $(seq 36000); do
    if curl -s "http://127.0.0.1:$web_port/api/v2/torrents/info" | grep -q '"progress":1[,}]'; then done=1; break; fi
    sleep 0.05
  done
  local end; end=$(date +%s.%N)
  local ticks; ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  [[ -n $done ]] || { echo "qbittorrent-nox did not finish" >&2; return 1; }
  echo "$(echo "$end - $start" | bc) $(echo "scale=2; $ticks / $(getconf CLK_TCK)" | bc)"
}

run_aria2() {
  local torrent=$1 out=$2
  /usr/bin/time -f "%e %U %S" -o "$work/time" aria2c --dir="$out" --seed-time=0 --enable-dht=false \
    --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false --file-allocation=none \
    --listen-port="$(free_port)" --summary-interval=0 --console-log-level=error --quiet=true "$torrent" >/dev/null
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$work/time"
}

# CLIENTS in the environment picks some of them.
clients=${CLIENTS:-ours-tcp qbittorrent-tcp aria2c ours-default qbittorrent-default}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

for set in single folder; do
  tracker_port=$(free_port)
  content=$(ls -d "$work/content/$set"/*)
  "$bench" make-torrent "$content" "http://127.0.0.1:$tracker_port/announce" "$work/$set.torrent"
  "$bench" seed "$work/$set.torrent" "$work/content/$set" "$tracker_port" > "$work/seeder.log" &
  seeder=$!
  for _ in $(seq 100); do grep -q seeding "$work/seeder.log" && break; sleep 0.1; done
  bytes=$(du -sb "$content" | cut -f1)
  : > "$work/results"
  for round in $(seq "$rounds"); do
    for client in $clients; do
      out=$work/download/$client
      rm -rf "$work/download"; mkdir -p "$out"
      case $client in
        ours-tcp) figures=$("$bench" ours "$work/$set.torrent" "$out" tcp) ;;
        ours-default) figures=$("$bench" ours "$work/$set.torrent" "$out" default) ;;
        qbittorrent-tcp) figures=$(run_qbittorrent "$work/$set.torrent" "$out" TCP) ;;
        qbittorrent-default) figures=$(run_qbittorrent "$work/$set.torrent" "$out" Both) ;;
        aria2c) figures=$(run_aria2 "$work/$set.torrent" "$out") ;;
      esac
      diff -rq "$content" "$out/$(basename "$content")" >/dev/null ||
        { echo "$client: the downloaded bytes differ" >&2; exit 1; }
      echo "$client $figures" >> "$work/results"
      echo "$set round $round: $client $figures" >&2
    done
  done
  kill "$seeder"; wait "$seeder" 2>/dev/null || true; seeder=""
  echo "== $set: $((bytes / 1048576)) MiB, median of $rounds"
  for client in $clients; do
    wall=$(awk -v c=$client '$1 == c {print $2}' "$work/results" | median)
    cpu=$(awk -v c=$client '$1 == c {print $3}' "$work/results" | median)
    printf "%-16s wall %7.2f s  cpu %7.2f s  %7.1f MB/s\n" "$client" "$wall" "$cpu" "$(echo "$bytes / $wall / 1000000" | bc -l)"
  done
done
