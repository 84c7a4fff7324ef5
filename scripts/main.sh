#!/usr/bin/env bash
# The main job: installs what is missing, builds the library, installs it
# into a local prefix (./_install) and builds and runs an example service
# program against the installed copy, found through pkg-config alone.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

prefix=$PWD/_install
rm -rf build-main "$prefix"
meson setup build-main --prefix "$prefix"
meson compile -C build-main
meson install -C build-main

pcfile=$(find "$prefix" -name tamberlo.pc -print -quit)
export PKG_CONFIG_PATH=$(dirname "$pcfile")
libdir=$(pkg-config --variable=libdir tamberlo)

# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror examples/hello-service.c -o build-main/hello-service \
  $(pkg-config --cflags --libs tamberlo) -Wl,-rpath,"$libdir"

mkdir -p build-main/status
STATUS_DIR=$PWD/build-main/status ./build-main/hello-service
