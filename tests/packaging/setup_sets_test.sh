#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# What scripts/setup.sh would install on a fresh Debian 12: in a throw-away
# copy of a minimal Debian 12 root, apt resolves each set (as setup.sh
# installs it, without recommends) without installing anything. The
# build/run set of the main job must bring no time daemon and no test tool;
# the test set must bring the test peers.
#
# Exit 77 (skip) where the machine cannot run a container or reach the
# archive.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_root=$(cd "$here/../.." && pwd)
# shellcheck source=../systemd/container.sh
source "$here/../systemd/container.sh"

ct_require
ct_root "${TAMBERLO_ROOT_CACHE:-$source_root/build-systemd-root}"
work=$(mktemp -d "${TMPDIR:-/tmp}/tamberlo-sets-XXXXXX")
trap 'rm -rf "$work"' EXIT

mirror=$(ct_mirror)
resolve() {
  # The root's own sources are the mirror it was made from; apt's lists go
  # to the throw-away overlay.
  ct_run "tbsets-$$-$1" "$CT_ROOT" sh -c '
      apt-get -q update >/dev/null 2>&1 || { echo "apt-get update failed" >&2; exit 2; }
      apt-get -s -q --no-install-recommends install "$@" 2>&1' _ $(bash "$source_root/scripts/setup.sh" --list "$1") \
    >"$work/$1.out"
}
resolve build || ct_skip "apt cannot resolve packages from $mirror in a container: $(tail -n 3 "$work/build.out")"
resolve test || { tail -n 20 "$work/test.out"; echo "FAIL: the test set does not resolve"; exit 1; }
sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$work/build.out" | sort >"$work/build.list"
sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$work/test.out" | sort >"$work/test.list"

fail=0
forbidden='^(chrony|ntp|ntpsec|openntpd|systemd-timesyncd|linuxptp|ptpd|valgrind|strace|gdb|ltrace|libgtest-dev|googletest|libbenchmark-dev|lintian|debootstrap|systemd-container|clang|clang-[0-9]+|doxygen)$'
bad=$(grep -E "$forbidden" "$work/build.list" | tr '\n' ' ')
if [ -n "$bad" ]; then
  echo "FAIL: the main job would install: $bad"; fail=1
fi
# The demo plays and records with gst-launch-1.0 on a private sound server:
# those are run dependencies of the main job, not test tools.
for needed in meson ninja-build g++ libgstreamer1.0-dev libjansson-dev gstreamer1.0-tools \
    gstreamer1.0-alsa pulseaudio; do
  grep -qx "$needed" "$work/build.list" || { echo "FAIL: the build/run set lacks $needed"; fail=1; }
done
for needed in chrony linuxptp valgrind strace libgtest-dev systemd-container debootstrap lintian doxygen; do
  grep -qx "$needed" "$work/test.list" || { echo "FAIL: the test set lacks $needed"; fail=1; }
done
[ -z "$(ct_leftovers "tbsets-$$")" ] || { echo "FAIL: left behind: $(ct_leftovers "tbsets-$$")"; fail=1; }
[ $fail = 0 ] || exit 1
echo "ok - on a fresh Debian 12 the main job installs $(wc -l <"$work/build.list") packages, no time daemon and no test tool"
echo "ok - the test command installs $(wc -l <"$work/test.list") packages, chrony and linuxptp among them"
