#!/usr/bin/env bash
# The test command: installs what is missing (the build/run set and the
# test set), builds in fresh build directories and runs the whole suite
# plainly, checks that each suite catches faults written into the code it
# owns (scripts/mutations.py), runs the suite again under AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer, and again under valgrind's
# memcheck; then runs every fuzz target for a minute, checks what each set
# of set-up packages brings to a fresh Debian 12, drives the reference
# services under a real systemd in a container, and builds, checks and
# installs the Debian packages. Every stage runs and reports its wall and
# CPU time; the last line sums up the suites, and the exit status is
# non-zero when any stage failed (a stage that cannot run here is listed
# as skipped).
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test || exit 1

rm -rf build-test build-test-mutation build-test-asan build-test-valgrind build-test-fuzz build-test-deb
failed_stages=()
skipped_stages=()

# User and system time of the finished children of this shell.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ print ($16 + $17) / hz }' /proc/$$/stat; }

stage() {
  local name=$1 start=$SECONDS cpu rc=0
  shift
  cpu=$(cpu_seconds)
  echo "==== $name"
  "$@" || rc=$?
  case $rc in
    0) ;;
    77) skipped_stages+=("$name") ;;
    *) failed_stages+=("$name") ;;
  esac
  echo "==== $name: $((SECONDS - start)) s wall, $(awk -v a="$cpu" -v b="$(cpu_seconds)" 'BEGIN { printf "%.0f", b - a }') s CPU"
}

# The project's own builds treat warnings as errors (the default leaves it
# to the builder); the plain build also renders the API reference.
plain() {
  meson setup build-test -Dwerror=true -Ddocs=true && meson compile -C build-test &&
    meson test -C build-test --print-errorlogs
}

sanitized() {
  meson setup build-test-asan -Dwerror=true -Db_sanitize=address,undefined -Db_lundef=false &&
    meson compile -C build-test-asan || return 1
  # The system libraries have no frame pointers: the slow unwinder gives the
  # whole allocation stack, which the suppressions need to match anything.
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_summary=1:fast_unwind_on_malloc=0 \
    UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_summary=1:print_stacktrace=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
    meson test -C build-test-asan --print-errorlogs
}

stage "plain suite" plain
stage "mutation check" env MUTATION_BUILD_DIR=build-test-mutation python3 scripts/mutations.py
stage "sanitizer suite" sanitized
stage "valgrind suite" env VALGRIND_BUILD_DIR=build-test-valgrind bash scripts/valgrind.sh
stage "fuzzing" env FUZZ_BUILD_DIR=build-test-fuzz bash scripts/fuzz.sh
stage "set-up sets" bash tests/packaging/setup_sets_test.sh
stage "real systemd" bash tests/systemd/real_systemd_test.sh build-test
stage "Debian packages" bash tests/packaging/debian_packages_test.sh build-test-deb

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

[ ${#skipped_stages[@]} -gt 0 ] && echo "skipped stages: ${skipped_stages[*]}"
if [ ${#failed_stages[@]} -gt 0 ]; then
  echo "failed stages: ${failed_stages[*]}"
  exit 1
fi
