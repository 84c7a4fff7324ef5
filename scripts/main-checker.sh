#!/usr/bin/env bash
# Sets up and builds the library, then shows what each example service
# would run with: the example settings checked against the example defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
[ -f build/build.ninja ] || meson setup build
meson compile -C build

build/tools/tamberlo-check --defaults examples/defaults.json \
  examples/netrecv.json examples/netsend.json examples/netclock.json
