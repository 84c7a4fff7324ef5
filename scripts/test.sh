#!/usr/bin/env bash
# The test command: installs what is missing, builds in fresh build
# directories and runs the whole suite twice, plainly and then under
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer. Exits
# non-zero on the first failing run; its summary is the last thing printed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

rm -rf build-test build-test-asan

meson setup build-test
meson compile -C build-test
meson test -C build-test --print-errorlogs

meson setup build-test-asan -Db_sanitize=address,undefined -Db_lundef=false
meson compile -C build-test-asan
# The system libraries have no frame pointers: the slow unwinder gives the
# whole allocation stack, which the suppressions need to match anything.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_summary=1:fast_unwind_on_malloc=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_summary=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
meson test -C build-test-asan --print-errorlogs
