#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Each reference unit as configured in the build: systemd-analyze verify
# finds nothing, and systemd-analyze security rates its exposure 2.0 or
# lower ("OK"); the rating is printed. Skips where systemd-analyze cannot
# run.
#   units_test.sh UNIT...
set -uo pipefail
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
fail=0
for unit in "$@"; do
  name=$(basename "$unit")
  out=$(systemd-analyze security --offline=yes --no-pager --threshold=20 "$unit" 2>&1)
  rc=$?
  line=$(grep 'Overall exposure level' <<<"$out")
  [ -n "$line" ] || { echo "SKIP: systemd-analyze cannot rate units here: $out"; exit 77; }
  echo "$line" | sed 's/^→ //'
  if [ $rc -ne 0 ]; then
    echo "FAIL: $name is rated above 2.0:"; grep '✗' <<<"$out"; fail=1
  fi
  # verify checks that ExecStart= exists, which it does only once installed.
  out=$(systemd-analyze verify --man=no "$unit" 2>&1 | grep -v 'is not executable: No such file')
  if [ -n "$out" ]; then
    echo "FAIL: systemd-analyze verify $name:"; echo "$out"; fail=1
  fi
done
exit $fail
