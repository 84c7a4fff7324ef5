#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a staging root and builds a separate C program
# from it with pkg-config alone, as a service's own build would.
#   install_test.sh BUILD_ROOT SOURCE_ROOT SANITIZE CC...
set -euo pipefail

build_root=$1 source_root=$2 sanitize=$3
shift 3
cc=("$@")

stage=$(mktemp -d "${TMPDIR:-/tmp}/tamberlo-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT

meson install -C "$build_root" --destdir "$stage/root" --no-rebuild --quiet >"$stage/install.log" 2>&1 ||
  { cat "$stage/install.log"; echo "FAIL: meson install"; exit 1; }

pcfile=$(find "$stage/root" -name tamberlo.pc -print -quit)
[ -n "$pcfile" ] || { echo "FAIL: no tamberlo.pc installed"; exit 1; }
prefix=$(sed -n 's/^prefix=//p' "$pcfile")
libdir_rel=$(sed -n 's/^libdir=\${prefix}//p' "$pcfile")

fail=0
check() { [ -e "$stage/root$prefix/$1" ] || { echo "FAIL: $1 not installed"; fail=1; }; }
check include/tamberlo.h
check "$libdir_rel/libtamberlo.so"
check "$libdir_rel/libtamberlo.so.0"
check "$libdir_rel/libtamberlo.so.0.1.0"
for private in internal.h raii.h libtamberlo-internal.a; do
  if [ -n "$(find "$stage/root" -name "$private" -print -quit)" ]; then
    echo "FAIL: $private must not be installed"; fail=1
  fi
done
[ "$(readlink "$stage/root$prefix/$libdir_rel/libtamberlo.so.0")" = libtamberlo.so.0.1.0 ] ||
  { echo "FAIL: libtamberlo.so.0 does not point at libtamberlo.so.0.1.0"; fail=1; }

# The staged tree sits below a different root: point the copied .pc at it.
# (PKG_CONFIG_SYSROOT_DIR would also move the system packages' paths.)
mkdir "$stage/pc"
sed "s|^prefix=.*|prefix=$stage/root$prefix|" "$pcfile" >"$stage/pc/tamberlo.pc"
export PKG_CONFIG_PATH="$stage/pc"

requires=$(pkg-config --print-requires tamberlo | awk '{print $1}' | sort | tr '\n' ' ')
[ "$requires" = "gio-2.0 glib-2.0 gobject-2.0 gstreamer-1.0 jansson " ] ||
  { echo "FAIL: public requirements are: $requires"; fail=1; }
private=$(pkg-config --print-requires-private tamberlo | awk '{print $1}' | sort | tr '\n' ' ')
for p in gio-unix-2.0 gstreamer-net-1.0 libsystemd; do
  case " $private" in *" $p "*) ;; *) echo "FAIL: $p not in Requires.private"; fail=1 ;; esac
done

flags=()
[ "$sanitize" = none ] || flags+=("-fsanitize=$sanitize")
# shellcheck disable=SC2046
"${cc[@]}" -std=c11 -Wall -Wextra -Werror "${flags[@]}" \
  "$source_root/tests/abi/install_consumer.c" -o "$stage/consumer" \
  $(pkg-config --cflags --libs tamberlo) ||
  { echo "FAIL: the consumer does not build from the installed tree"; exit 1; }

rc=0
out=$(LD_LIBRARY_PATH="$stage/root$prefix/$libdir_rel" "$stage/consumer") || rc=$?
echo "$out"
[ $rc -eq 0 ] || { echo "FAIL: the consumer failed with $rc"; exit 1; }
case "$out" in
  *"library: $stage/root$prefix/$libdir_rel/libtamberlo.so.0"*) ;;
  *) echo "FAIL: the consumer did not run with the installed library"; fail=1 ;;
esac
exit $fail
