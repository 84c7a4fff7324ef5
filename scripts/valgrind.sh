#!/usr/bin/env bash
# Runs the unit suite under valgrind's memcheck (the meson test setup
# "valgrind" of tests/meson.build): a definite leak or an invalid read or
# write fails the test that caused it. Extra arguments go to meson test,
# e.g. scripts/valgrind.sh --suite reliability.
#
# Environment: VALGRIND_BUILD_DIR (default build-valgrind, a plain build
# without sanitizers, which memcheck cannot run alongside).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VALGRIND_BUILD_DIR:-$root/build-valgrind}

[ -f "$build/build.ninja" ] || meson setup "$build" "$root" -Dwerror=true >/dev/null
meson compile -C "$build" >/dev/null
exec meson test -C "$build" --setup valgrind --print-errorlogs "$@"
