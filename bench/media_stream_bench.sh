#!/usr/bin/env bash
# Compares the media stream server with Debian's nginx serving the same 2 GiB file on
# 127.0.0.1: whole-file GET throughput (curl), requests per second for random 1 MiB
# ranges at 1, 8 and 64 connections (wrk), and our server's memory while 64 connections
# stream. The two servers are measured alternately, so that other load on the machine
# weighs on both. Our server reads the file through the engine's file stream of a
# completed torrent (SOURCE=engine, the default) or through the tests' folder-backed
# media source (SOURCE=files), which shows the server's own cost.
# Usage: bench/media_stream_bench.sh (ROUNDS, DURATION, WHOLE_GETS per round, SOURCE,
# BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
whole_gets=${WHOLE_GETS:-5}
source=${SOURCE:-engine}
size=$((2 * 1024 * 1024 * 1024))
ours_bin=$build_dir/bench/media_stream_bench
[[ -x $ours_bin ]] || { echo "build the media_stream_bench target first" >&2; exit 1; }

source "$(dirname "$0")/lib.sh"
bench_work_dir media-bench

mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/tmp"
echo "writing a 2 GiB file of random bytes..." >&2
head -c "$size" /dev/urandom >"$work/www/file.bin"
cat "$work/www/file.bin" >/dev/null  # into the page cache for both servers

# nginx as configured by Debian's nginx.conf (sendfile, tcp_nopush, one worker per
# core), as our own process on its own prefix.
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
user $(id -un);
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
nginx_url=http://127.0.0.1:$nginx_port/file.bin

case $source in
  engine)
    mkdir -p "$work/ours"
    "$ours_bin" engine "$work/www/file.bin" "$work/ours" >"$work/ours.url" &
    ;;
  files) "$ours_bin" files "$work/www/file.bin" >"$work/ours.url" & ;;
  *) echo "SOURCE is engine or files" >&2; exit 1 ;;
esac
ours_pid=$!
pids+=("$ours_pid")
# The engine hashes the file for its torrent and checks it before serving.
for _ in $(seq 3000); do
  [[ -s $work/ours.url ]] && curl -s -o /dev/null "$nginx_url" -r 0-0 && break
  sleep 0.1
done
ours_url=$(head -n1 "$work/ours.url")
[[ -n $ours_url ]] || { echo "our server did not start" >&2; exit 1; }

# Both answer the same bytes for a range.
for url in "$nginx_url" "$ours_url"; do
  curl -s -r 123456789-124456788 "$url" | cmp - <(tail -c +123456790 "$work/www/file.bin" | head -c 1000000) \
    || { echo "wrong bytes from $url" >&2; exit 1; }
done

whole_get() {  # url -> bytes per second
  local out
  out=$(curl -s -o /dev/null -w '%{size_download} %{speed_download}' "$1")
  [[ ${out% *} == "$size" ]] || { echo "short whole GET from $1: $out" >&2; exit 1; }
  echo "${out#* }"
}

ranges() {  # url connections -> requests per second
  local threads=$(($2 < 4 ? $2 : 4))
  wrk -t"$threads" -c"$2" -d"$duration" -s bench/media_stream_ranges.lua "$1" -- "$size" \
    | awk '/^Requests\/sec:/ { print $2 }'
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

declare -A results
rss_idle=$(rss_kib "$ours_pid")
rss_peak=0
for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  # A whole GET takes about a second and varies by a fifth from one to the next: a
  # few of them, taking turns, in each round.
  for _ in $(seq "$whole_gets"); do
    for side in nginx ours; do
      url=$([[ $side == nginx ]] && echo "$nginx_url" || echo "$ours_url")
      results[$side,whole]+="$(whole_get "$url") "
    done
  done
  for connections in 1 8 64; do
    for side in nginx ours; do
      url=$([[ $side == nginx ]] && echo "$nginx_url" || echo "$ours_url")
      if [[ $side == ours && $connections == 64 ]]; then
        ranges "$url" "$connections" >"$work/rps" &
        wrk_pid=$!
        while kill -0 "$wrk_pid" 2>/dev/null; do
          rss=$(rss_kib "$ours_pid")
          ((rss > rss_peak)) && rss_peak=$rss
          sleep 0.5
        done
        wait "$wrk_pid"
        results[$side,$connections]+="$(cat "$work/rps") "
      else
        results[$side,$connections]+="$(ranges "$url" "$connections") "
      fi
    done
  done
done
rss_after=$(rss_kib "$ours_pid")

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "ours reads through: $source"
printf '%-28s %14s %14s %8s\n' "median of $rounds rounds" nginx ours ratio
line() {  # label key scale unit
  local n o
  n=$(echo "${results[nginx,$2]}" | median)
  o=$(echo "${results[ours,$2]}" | median)
  awk -v l="$1" -v n="$n" -v o="$o" -v s="$3" -v u="$4" \
    'BEGIN { printf "%-28s %10.0f %-3s %10.0f %-3s %8.2f\n", l, n / s, u, o / s, u, o / n }'
}
line "whole-file GET" whole 1000000 MB/s
line "1 MiB ranges, 1 connection" 1 1 r/s
line "1 MiB ranges, 8 connections" 8 1 r/s
line "1 MiB ranges, 64 connections" 64 1 r/s
echo "all runs: $(for k in "${!results[@]}"; do echo -n "$k=[${results[$k]% }] "; done)"
echo "our RSS: idle $((rss_idle / 1024)) MiB, peak while 64 connections stream $((rss_peak / 1024)) MiB, after $((rss_after / 1024)) MiB"
