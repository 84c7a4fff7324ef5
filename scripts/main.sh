#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and its tools,
# then shows what each example service would run with: the example settings
# checked by tamberlo-check against the example defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

[ -f build-main/build.ninja ] || meson setup build-main
meson compile -C build-main

build-main/tools/tamberlo-check --defaults examples/defaults.json \
  examples/netrecv.json examples/netsend.json examples/netclock.json
