#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined
# behaviour sanitizers) in a build directory of their own and runs each one
# for a while; fails on the first crash, leak, sanitizer report, time-out
# or broken invariant.
#
#   scripts/fuzz.sh                  every target for 60 s, in parallel
#   scripts/fuzz.sh --seconds 600    every target for 600 s
#   LONG=1 scripts/fuzz.sh           every target for an hour
#   scripts/fuzz.sh --target srtp_key --seconds 30
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (targets run
# at once; default: the number of cores). Findings land in
# $FUZZ_BUILD_DIR/fuzz-artifacts/<target>/; once fixed, copy the input to
# fuzz/regressions/<target>/ so that the unit tests replay it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=60
[ "${LONG:-0}" = 1 ] && seconds=3600
only=""
jobs=${FUZZ_JOBS:-$(nproc)}

while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --target) only=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--target NAME] [--jobs N]" >&2; exit 2 ;;
  esac
done

targets=(validate_netrecv_conf validate_netsend_conf validate_netclk_conf calc_details
         defaults_db srtp_key)
[ -n "$only" ] && targets=("$only")

instrument="-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [ ! -f "$build/build.ninja" ]; then
  # werror stays off here: a warning that only clang gives must not stop the fuzzing.
  CC=clang CXX=clang++ meson setup "$build" "$root" -Dfuzzing=true \
    -Db_sanitize=address,undefined -Db_lundef=false -Dwerror=false \
    -Dcpp_args="$instrument" -Dc_args="$instrument" >/dev/null
fi
meson compile -C "$build" "${targets[@]/#/fuzz/fuzz_}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
if [ -f "$root/tests/lsan.supp" ]; then
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
fi

run_one() {
  local t=$1 corpus="$build/fuzz-corpus/$1" artifacts="$build/fuzz-artifacts/$1/"
  local log="$build/fuzz-logs/$1.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  # The committed seeds and regressions start every run; what the fuzzer
  # found before stays in the build directory's corpus.
  for d in "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t"; do
    [ -d "$d" ] && find "$d" -maxdepth 1 -type f -exec cp -n -t "$corpus" {} +
  done
  local dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  [ ${#dict[@]} -eq 0 ] && [ "$t" != srtp_key ] && dict=(-dict="$root/fuzz/settings.dict")
  if "$build/fuzz/fuzz_$t" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 \
       -artifact_prefix="$artifacts" >"$log" 2>&1; then
    echo "ok"
  else
    echo "FAILED"
  fi >"$log.result"
}

pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
  pids+=($!)
done
wait "${pids[@]}" 2>/dev/null || true

failed=0
printf '%-24s %12s %8s %10s %8s %7s\n' target executions exec/s coverage features corpus
for t in "${targets[@]}"; do
  log="$build/fuzz-logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -aE '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-24s %12s %8s %10s %8s %7s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  if [ "$(cat "$log.result" 2>/dev/null)" != ok ]; then
    failed=1
    echo "---- $t failed; last lines of $log:" >&2
    tail -n 40 "$log" >&2
    ls -1 "$build/fuzz-artifacts/$t/" >&2 || true
  fi
done
[ $failed -eq 0 ] && echo "fuzzing: every target ran ${seconds}s clean"
exit $failed
