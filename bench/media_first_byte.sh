#!/usr/bin/env bash
# The media stream server's time to the first byte of a range that is not downloaded
# yet. One loopback seeder (engine_download_tool seed, with its tiny tracker) seeds a
# generated file; in every round, for a range in the middle of the file and one near
# its end, a fresh engine with an empty download folder (media_first_byte_bench) adds
# the .torrent and at once asks the media URL for a 1 MiB range, then, the seeder being
# connected, for one in a later piece not written yet. Prints the median, minimum and
# maximum of the time to the first body byte and to the whole range. As a reference, a
# plain libtorrent session (media_first_byte_bench plain) sets the same piece deadlines
# right after its add, timed to the first piece's hash check and to have_piece().
# Usage: bench/media_first_byte.sh (ROUNDS, SIZE_MIB, TIMEOUT, BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
rounds=${ROUNDS:-15}
size=$((${SIZE_MIB:-512} * 1024 * 1024))
timeout=${TIMEOUT:-60}
length=$((1024 * 1024))
tool=$build_dir/bench/engine_download_tool
ours=$build_dir/bench/media_first_byte_bench
for bin in "$tool" "$ours"; do
  [[ -x $bin ]] || { echo "build the engine_download_tool and media_first_byte_bench targets first" >&2; exit 1; }
done

source "$(dirname "$0")/lib.sh"
bench_work_dir first-byte

mkdir -p "$work/seed"
data=$work/seed/film.mkv
echo "writing $((size / 1024 / 1024)) MiB of pseudo-random bytes and its torrent (2 MiB pieces)..." >&2
"$tool" generate-file "$data" "$size"
seeder_port=$(free_port)
tracker_port=$(free_port)
"$tool" create "$data" "$work/film.torrent" "http://127.0.0.1:$tracker_port/announce" >&2
QB_SEED_TRACE=1 "$tool" seed "$seeder_port" "$tracker_port" $((rounds * 2 * (timeout + 30) + 120)) \
  "$work/film.torrent" "$work/seed" >"$work/seeder.log" 2>&1 &
pids+=("$!")
for _ in $(seq 600); do
  grep -q '^ready' "$work/seeder.log" && break
  sleep 0.1
done
grep -q '^ready' "$work/seeder.log" || { echo "the seeder is not ready" >&2; cat "$work/seeder.log" >&2; exit 1; }

# A range that straddles a piece boundary near the middle, and one inside the last piece.
declare -A offsets=([middle]=$((size / 2 + 3 * length / 2)) [end]=$((size - length - 4096)))
declare -A first whole plain_connected plain_finished plain_have
announced="" connected="" requested="" wanted=""
failures=0
warm_none=0
for round in $(seq "$rounds"); do
  for where in middle end; do
    rm -rf "$work/ours"
    mkdir -p "$work/ours"
    seeder_lines=$(wc -l <"$work/seeder.log")
    # Bounded by the program's own time-out; the outer one only guards a stuck stop.
    if out=$(timeout $((timeout + 30)) "$ours" "$work/film.torrent" "$data" "$work/ours" "${offsets[$where]}" \
      "$length" "$timeout" 2>"$work/ours.err"); then
      echo "round $round $where: $(tr '\n' ' ' <<<"$out")" >&2
      first[$where]+="$(head -n1 <<<"$out" | sed -n 's/.*first_byte_ms=\([0-9.]*\).*/\1/p') "
      whole[$where]+="$(head -n1 <<<"$out" | sed -n 's/.*whole_ms=\([0-9.]*\).*/\1/p') "
      first[warm]+="$(sed -n 's/^warm .*first_byte_ms=\([0-9.]*\).*/\1/p' <<<"$out") "
      whole[warm]+="$(sed -n 's/^warm .*whole_ms=\([0-9.]*\).*/\1/p' <<<"$out") "
      grep -q '^warm none' <<<"$out" && warm_none=$((warm_none + 1))
      # Where the time went, from the seeder's side: its announce, the connection, the
      # first request of any block and the first of the range's first piece.
      sent=$(head -n1 <<<"$out" | sed -n 's/.*sent_at_ms=\([0-9.]*\).*/\1/p')
      piece=$((offsets[$where] / (2 * 1024 * 1024)))
      trace=$(tail -n +$((seeder_lines + 1)) "$work/seeder.log" | grep '^trace' || true)
      since_sent() { awk -v sent="$sent" '{ sub("ms=", "", $2); printf "%.1f", $2 - sent; exit }'; }
      t_announce=$(grep -m1 ' announce$' <<<"$trace" | since_sent)
      t_connect=$(grep -m1 ' connected ' <<<"$trace" | since_sent)
      t_request=$(grep -m1 ' request ' <<<"$trace" | since_sent)
      t_wanted=$(grep -m1 " request .* piece=$piece\$" <<<"$trace" | since_sent)
      echo "round $round $where (ms after the request was sent): announce $t_announce, connected $t_connect," \
        "first block request $t_request, first request of piece $piece $t_wanted" >&2
      announced+="$t_announce " connected+="$t_connect " requested+="$t_request " wanted+="$t_wanted "
    else
      status=$?
      failures=$((failures + 1))
      echo "round $round $where: FAILED (exit $status): ${out:-no answer}; $(tr '\n' ' ' <"$work/ours.err")" >&2
    fi
    # The reference: a plain libtorrent session asked for the same pieces.
    rm -rf "$work/ours"
    mkdir -p "$work/ours"
    if out=$(timeout $((timeout + 30)) "$ours" plain "$work/film.torrent" "$work/ours" "${offsets[$where]}" \
      "$length" "$timeout" 2>"$work/ours.err"); then
      echo "round $round $where: $out" >&2
      plain_connected[$where]+="$(sed -n 's/.*connected_ms=\([0-9.]*\).*/\1/p' <<<"$out") "
      plain_finished[$where]+="$(sed -n 's/.*finished_ms=\([0-9.]*\).*/\1/p' <<<"$out") "
      plain_have[$where]+="$(sed -n 's/.*have_ms=\([0-9.]*\).*/\1/p' <<<"$out") "
    else
      failures=$((failures + 1))
      echo "round $round $where: plain FAILED: ${out:-no answer}; $(tr '\n' ' ' <"$work/ours.err")" >&2
    fi
  done
done

stats() {  # values... -> "median (min-max, 95th percentile)"; the percentile by the nearest rank
  tr ' ' '\n' | grep -v '^$' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "none"; exit } p = int(0.95 * NR); if (p < 0.95 * NR) p++
      printf "%.0f ms (%.0f-%.0f, p95 %.0f, n=%d)\n", v[int((NR + 1) / 2)], v[1], v[NR], v[p], NR }'
}
# The fresh-engine requests together, middle and end, as the first-byte target counts them.
fresh_first() { printf '%s %s' "${first[middle]:-}" "${first[end]:-}" | stats; }

echo "load: $(uptime)"
echo "file $((size / 1024 / 1024)) MiB, 2 MiB pieces, 1 MiB ranges, $rounds rounds, nothing on disk before each request"
printf '%-34s %-30s %-30s\n' "range at" "first body byte" "whole 1 MiB"
for where in middle end; do
  printf '%-34s %-30s %-30s\n' "$where (offset ${offsets[$where]})" "$(stats <<<"${first[$where]:-}")" \
    "$(stats <<<"${whole[$where]:-}")"
done
printf '%-34s %-30s\n' "every fresh engine, first byte" "$(fresh_first)"
echo "the same fresh-engine requests seen by the seeder, ms after the request was sent (negative: before it):"
printf '  %-32s %s\n' "announce reached the tracker" "$(stats <<<"$announced")" "connection accepted" \
  "$(stats <<<"$connected")" "first block requested" "$(stats <<<"$requested")" \
  "range's first piece requested" "$(stats <<<"$wanted")"
printf '%-34s %-30s %-30s\n' "then a later unwritten piece" "$(stats <<<"${first[warm]:-}")" \
  "$(stats <<<"${whole[warm]:-}")"
echo "(the later range: same engine, seeder connected, its piece still a hole in the file; none found: $warm_none)"
printf '%-34s %-30s %-30s %-30s\n' "plain libtorrent, first piece" "seeder connected" "hash passed" "have_piece()"
for where in middle end; do
  printf '%-34s %-30s %-30s %-30s\n' "$where" "$(stats <<<"${plain_connected[$where]:-}")" \
    "$(stats <<<"${plain_finished[$where]:-}")" "$(stats <<<"${plain_have[$where]:-}")"
done
echo "seeder connections: $(grep -c '^peer connected' "$work/seeder.log") ($(grep -o 'transport=[A-Za-z]*' "$work/seeder.log" | sort | uniq -c | tr -s ' ' | tr '\n' ' '))"
echo "failed rounds: $failures"
[[ $failures == 0 ]]
