#!/usr/bin/env bash
# The test command: installs what is missing, builds in fresh build
# directories and runs the whole suite plainly, again under AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer, and again under valgrind's
# memcheck; then runs every fuzz target for a minute. Every stage runs; the
# last line sums up the suites, and the exit status is non-zero when any
# stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

rm -rf build-test build-test-asan build-test-valgrind build-test-fuzz
failed_stages=()

stage() {
  local name=$1
  shift
  echo "==== $name"
  "$@" || failed_stages+=("$name")
}

plain() {
  meson setup build-test && meson compile -C build-test &&
    meson test -C build-test --print-errorlogs
}

sanitized() {
  meson setup build-test-asan -Db_sanitize=address,undefined -Db_lundef=false &&
    meson compile -C build-test-asan || return 1
  # The system libraries have no frame pointers: the slow unwinder gives the
  # whole allocation stack, which the suppressions need to match anything.
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_summary=1:fast_unwind_on_malloc=0 \
    UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_summary=1:print_stacktrace=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
    meson test -C build-test-asan --print-errorlogs
}

stage "plain suite" plain
stage "sanitizer suite" sanitized
stage "valgrind suite" env VALGRIND_BUILD_DIR=build-test-valgrind bash scripts/valgrind.sh
stage "fuzzing" env FUZZ_BUILD_DIR=build-test-fuzz bash scripts/fuzz.sh

# One closing line over the three suites, from meson's own records.
python3 - build-test build-test-asan build-test-valgrind <<'PY'
import json, sys, pathlib
counts = {"passed": 0, "failed": 0, "skipped": 0}
for build in sys.argv[1:]:
    log = pathlib.Path(build, "meson-logs", "testlog.json")
    if not log.exists():
        log = pathlib.Path(build, "meson-logs", "testlog-valgrind.json")
    if not log.exists():
        continue
    for line in log.read_text().splitlines():
        result = json.loads(line).get("result")
        if result in ("OK", "EXPECTEDFAIL"):
            counts["passed"] += 1
        elif result == "SKIP":
            counts["skipped"] += 1
        else:
            counts["failed"] += 1
print("suites: %(passed)d passed, %(failed)d failed, %(skipped)d skipped" % counts)
PY

if [ ${#failed_stages[@]} -gt 0 ]; then
  echo "failed stages: ${failed_stages[*]}"
  exit 1
fi
