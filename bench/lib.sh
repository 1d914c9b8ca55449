# Shared by the bench scripts: a work folder removed at exit, the processes started
# (their PIDs appended to `pids`) ended at exit, a free port on 127.0.0.1, and the
# desktop benches' medians of the probe's figures.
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

# The desktop benches' figures: bench/desktop_probe's key=value lines of each run in
# $work/NAME.ROUND.txt.
figure() {  # figure NAME ROUND KEY
  sed -n "s/^$3=//p" "$work/$1.$2.txt"
}

median() {  # median VALUES...: the middle value (the lower of the two middle ones)
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

# collect_medians ROUNDS KEYS...: for each name in `names`, into the associative array
# `med`: NAME.KEY the median of the rounds, NAME.KEY.all every round's figure, and
# NAME.unsettled how many rounds had not settled by the end of the watch.
collect_medians() {
  local rounds=$1 name key round values unsettled
  shift
  for name in "${names[@]}"; do
    for key in "$@"; do
      values=()
      for ((round = 1; round <= rounds; round++)); do values+=("$(figure "$name" "$round" "$key")"); done
      med[$name.$key]=$(median "${values[@]}")
      med[$name.$key.all]="${values[*]}"
    done
    unsettled=0
    for ((round = 1; round <= rounds; round++)); do
      [[ $(figure "$name" "$round" settled) == yes ]] || unsettled=$((unsettled + 1))
    done
    med[$name.unsettled]=$unsettled
  done
}
