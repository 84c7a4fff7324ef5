#!/usr/bin/env bash
# The main job: installs what building and running need (never a test
# tool or a time daemon), builds the library, its tools and the reference
# services without the tests, then shows what each example service would
# run with: the example settings checked by tamberlo-check against the
# example defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build

# The project's own builds treat warnings as errors; a packager decides.
[ -f build-main/build.ninja ] || meson setup build-main -Dwerror=true -Dtests=false
meson compile -C build-main

build-main/tools/tamberlo-check --defaults examples/defaults.json \
  examples/netrecv.json examples/netsend.json examples/netclock.json
