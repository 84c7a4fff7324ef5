#!/usr/bin/env bash
# The main job: installs what building and running need (never a test
# tool or a time daemon), builds the library, its tools and the reference
# services without the tests, then runs the demo: the clock service, a
# sender and a receiver play a test tone from one to the other on a
# private sound server (scripts/demo.py), and the settings checker sums up
# their three settings files. Last, the example settings of the tree are
# checked against the example defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build

# The project's own builds treat warnings as errors; a packager decides.
[ -f build-main/build.ninja ] || meson setup build-main -Dwerror=true -Dtests=false
meson compile -C build-main

python3 scripts/demo.py build-main

echo
echo "--- tamberlo-check of the example settings"
build-main/tools/tamberlo-check --defaults examples/defaults.json \
  examples/netrecv.json examples/netsend.json examples/netclock.json
