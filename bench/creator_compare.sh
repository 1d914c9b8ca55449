#!/usr/bin/env bash
# Torrent creation speed: our creator against `mktorrent -l 21` and libtorrent's own
# creator (create_torrent + set_piece_hashes, v1 only), on a 2 GiB file and on a
# folder of 5,000 small files, with one hashing thread and with one per core. The
# three run in turn, round after round, so that load from elsewhere falls on all of
# them alike; the page cache is warm. Prints the median seconds and our speed as a
# multiple of each peer's (above 1 means ours is faster).
#
#   bench/creator_compare.sh [build-dir] [rounds]
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
bench=$build/bench/creator_bench
[[ -x $bench ]] || { echo "build the creator_bench target first ($bench)" >&2; exit 1; }
command -v mktorrent >/dev/null || { echo "mktorrent is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qb-creator-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "generating data in $work" >&2
mkdir -p "$work/big" "$work/small"
# Incompressible bytes without waiting on /dev/urandom for 2 GiB.
head -c 64M /dev/urandom > "$work/seed"
for _ in $(seq 32); do cat "$work/seed"; done > "$work/big/content.bin"
rm "$work/seed"
# 5,000 files of 1 to 64 KiB in 50 folders.
python3 - "$work/small/files" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
for i in range(5000):
    folder = os.path.join(root, f"d{i % 50:02d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{i:04d}.bin"), "wb") as f:
        f.write(os.urandom(rng.randint(1024, 65536)))
PY
# Warm the page cache.
find "$work/big" "$work/small" -type f -exec cat {} + > /dev/null

cores=$(nproc)
now() { date +%s.%N; }
run_one() {  # tool source threads -> seconds
  local tool=$1 source=$2 threads=$3 out=$work/out.torrent start end
  rm -f "$out"
  case $tool in
    mktorrent)
      start=$(now)
      mktorrent -l 21 -t "$threads" -o "$out" "$source" > /dev/null
      end=$(now)
      echo "$end - $start" | bc -l ;;
    *) "$bench" "$tool" "$source" "$out" "$threads" | cut -d' ' -f1 ;;
  esac
}
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

printf '%-12s %7s %10s %10s %10s %14s %14s\n' content threads ours mktorrent libtorrent vs-mktorrent vs-libtorrent
for content in big small; do
  source=$work/big/content.bin
  [[ $content == small ]] && source=$work/small/files
  for threads in 1 "$cores"; do
    declare -A times=([ours]="" [mktorrent]="" [libtorrent]="")
    for round in $(seq "$rounds"); do
      # Rotate who goes first, so no tool always follows the same one.
      case $((round % 3)) in
        0) order="ours mktorrent libtorrent" ;;
        1) order="mktorrent libtorrent ours" ;;
        2) order="libtorrent ours mktorrent" ;;
      esac
      for tool in $order; do times[$tool]+="$(run_one "$tool" "$source" "$threads")"$'\n'; done
    done
    ours=$(printf '%s' "${times[ours]}" | median)
    mk=$(printf '%s' "${times[mktorrent]}" | median)
    lt=$(printf '%s' "${times[libtorrent]}" | median)
    printf '%-12s %7s %10.4f %10.4f %10.4f %14.2f %14.2f\n' "$content" "$threads" "$ours" "$mk" "$lt" \
      "$(echo "$mk / $ours" | bc -l)" "$(echo "$lt / $ours" | bc -l)"
  done
done

# Memory: ours reads through 8 KiB buffers, whatever the size of the content.
rm -f "$work/ours.torrent" "$work/libtorrent.torrent" "$work/mk.torrent"
for tool in ours libtorrent; do
  rss=$("$bench" "$tool" "$work/big/content.bin" "$work/$tool.torrent" "$cores" | cut -d' ' -f2)
  echo "2 GiB file, $cores threads, $tool: peak resident memory $((rss / 1024)) MiB"
done
# For one file the three write the same info dictionary; check that ours agrees.
hash_of() { transmission-show "$1" | sed -n 's/^  Hash: //p'; }
mktorrent -l 21 -t "$cores" -o "$work/mk.torrent" "$work/big/content.bin" > /dev/null
if [[ $(hash_of "$work/ours.torrent") == "$(hash_of "$work/mk.torrent")" ]]; then
  echo "2 GiB file: same info hash as mktorrent"
else
  echo "2 GiB file: info hash differs from mktorrent" >&2
  exit 1
fi
