# Shared by the bench scripts: a work folder removed at exit, the processes started
# (their PIDs appended to `pids`) ended at exit, and a free port on 127.0.0.1.
# Usage: source bench/lib.sh; bench_work_dir NAME  (sets `work`)

pids=()
bench_cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [[ -n ${work:-} ]] && rm -rf "$work"
}
trap bench_cleanup EXIT

bench_work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/qb-$1-XXXXXX")
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
