#!/usr/bin/env bash
# Runs the fuzz targets under afl-fuzz, each for a bounded time, and fails when one
# of them crashed, broke its property or hung. Builds them first (build-fuzz/, shared
# through ccache). See tests/fuzz/README.md.
#
#   tests/fuzz/run.sh [-s SECONDS] [-j JOBS] [-o FOLDER] [TARGET...]
#   tests/fuzz/run.sh -P
#
# -s: seconds of fuzzing per target (default 25); -j: targets fuzzed at once (default
# half the cores, at least 1); -o: keep afl's output (queue, crashes, hangs) below
# FOLDER/TARGET instead of a temporary folder, and resume from it next time. TARGET:
# a folder name of tests/fuzz/corpus (default: all). -P only configures the build and
# embeds the page as ui/dist stands, for scripts/test before the page is rebuilt.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

seconds=25
jobs=$(($(nproc) / 2))
((jobs >= 1)) || jobs=1
keep=
build_target=qb_fuzz_targets
while getopts "s:j:o:P" option; do
  case $option in
    s) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    o) keep=$(realpath -m "$OPTARG") ;;
    P) build_target=qb_assets ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build_dir=${QB_FUZZ_BUILD_DIR:-build-fuzz}
QB_BUILD_DIR=$build_dir scripts/build --target $build_target -- \
  -DQB_FUZZ=ON -DQB_BUILD_PAGE=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g"
[[ $build_target == qb_assets ]] && exit 0

targets=("$@")
if ((${#targets[@]} == 0)); then
  for corpus in tests/fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi

work=$(mktemp -d -t qb-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT

# afl-fuzz's checks of a machine tuned for fuzzing do not apply to a shared test
# machine: no core dumps are collected, the CPU governor is not ours, and every
# target runs beside other work, so none is pinned to a core.
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_NO_AFFINITY=1 AFL_FAST_CAL=1 AFL_CMPLOG_ONLY_NEW=1
export AFL_SUPPRESS_MESSAGES=1
unset ASAN_OPTIONS UBSAN_OPTIONS

fuzz_one() {
  local target=$1 program=$build_dir/tests/fuzz/fuzz_$1
  local out=${keep:+$keep/$1}
  out=${out:-$work/$1}
  mkdir -p "$out"
  local dictionary=()
  case $target in
    settings | session_database | bounded_json) dictionary=(-x tests/fuzz/dictionaries/json.dict) ;;
    url | open_source) dictionary=(-x tests/fuzz/dictionaries/url.dict) ;;
    metainfo) dictionary=(-x tests/fuzz/dictionaries/metainfo.dict) ;;
  esac
  # A kept folder resumes where the last run stopped.
  local input=(-i "tests/fuzz/corpus/$target")
  [[ -d $out/default/queue ]] && input=(-i -)
  # -t: an input that takes a second is a hang; -c 0: the same binary gives the
  # comparison operands (trace-cmp) for afl's input-to-state stage.
  if ! timeout -k 10 $((seconds + 120)) afl-fuzz "${input[@]}" -o "$out" -m none -t 1000 -V "$seconds" \
    -c 0 "${dictionary[@]}" -- "$program" >"$out/afl.log" 2>&1; then
    echo "fuzz $target: afl-fuzz failed"
    tail -n 20 "$out/afl.log"
    return 1
  fi
  local stats=$out/default/fuzzer_stats execs corpus
  execs=$(sed -n 's/^execs_done *: //p' "$stats")
  corpus=$(sed -n 's/^corpus_count *: //p' "$stats")
  local status=0 finding
  for finding in "$out"/default/crashes/id:*; do
    [[ -e $finding ]] || continue
    echo "fuzz $target: crash or broken property on $finding"
    "$program" "$finding" 2>&1 | tail -n 40 || true
    status=1
    break
  done
  # afl's limit is tight under load; a hang counts only if it takes ten seconds again.
  for finding in "$out"/default/hangs/id:*; do
    [[ -e $finding ]] || continue
    if ! timeout 10 "$program" "$finding" >/dev/null 2>&1; then
      echo "fuzz $target: hang on $finding"
      status=1
      break
    fi
  done
  echo "fuzz $target: $execs inputs in ${seconds}s, $corpus in the corpus, $( ((status)) && echo failed || echo passed)"
  if ((status)) && [[ -z $keep ]]; then
    mkdir -p "$build_dir/fuzz-findings"
    cp -r "$out/default/crashes" "$out/default/hangs" "$build_dir/fuzz-findings/" 2>/dev/null || true
    echo "fuzz $target: findings copied to $build_dir/fuzz-findings/"
  fi
  return $status
}

status=0
for target in "${targets[@]}"; do
  if [[ ! -x $build_dir/tests/fuzz/fuzz_$target ]]; then
    echo "fuzz: no target $target" >&2
    exit 2
  fi
done
for target in "${targets[@]}"; do
  (
    fuzz_one "$target"
    echo $? >"$work/$target.rc"
  ) >"$work/$target.result" 2>&1 &
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
done
wait
for target in "${targets[@]}"; do
  cat "$work/$target.result"
  [[ $(cat "$work/$target.rc" 2>/dev/null) == 0 ]] || status=1
done
exit $status
