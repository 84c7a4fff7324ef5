#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Debian packages as a device maker builds and ships them: built with
# dpkg-buildpackage from a fresh copy of the tree, checked by lintian (no
# error, no warning), the symbols file held to the library, the -dev
# package built against, the services package holding every reference
# service with its unit, manual page and settings, and the runtime packages
# installed into a Debian 12 container booted with systemd, where each
# service starts from its unit and goes again with the package.
#
#   debian_packages_test.sh BUILD_DIR     (BUILD_DIR is emptied first)
#
# Exit 77 (skip) where the packaging tools are missing or the machine cannot
# boot a container.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_root=$(cd "$here/../.." && pwd)
work=${1:?usage: debian_packages_test.sh BUILD_DIR}
# shellcheck source=../systemd/container.sh
source "$here/../systemd/container.sh"

for tool in dpkg-buildpackage dh lintian dpkg-gensymbols; do
  command -v $tool >/dev/null || ct_skip "$tool is not installed"
done

passed=0
ok() { passed=$((passed + 1)); echo "ok - $*"; }
fail() { echo "FAIL: $*"; exit 1; }

# ---- a fresh tree: what git tracks, plus new files not ignored ----
rm -rf "$work"
mkdir -p "$work/src"
work=$(cd "$work" && pwd)
if git -C "$source_root" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source_root" && git ls-files -z -co --exclude-standard) |
    (cd "$source_root" && tar --null -T - -cf -) | tar -C "$work/src" -xf -
else
  tar -C "$source_root" --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
fi

start=$SECONDS
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
  >"$work/dpkg-buildpackage.log" 2>&1 ||
  { tail -n 60 "$work/dpkg-buildpackage.log"; fail "dpkg-buildpackage -us -uc -b (log: $work/dpkg-buildpackage.log)"; }
debs=$(cd "$work" && ls ./*.deb | grep -v dbgsym | sed 's|^\./||' | tr '\n' ' ')
ok "dpkg-buildpackage -us -uc -b in $((SECONDS - start)) s: $debs"
for p in libtamberlo0 libtamberlo-dev tamberlo-tools tamberlo-services; do
  ls "$work/${p}_"*.deb >/dev/null 2>&1 || fail "no package $p"
done

# ---- the services package: every reference service, whole ----
services=$(sed -n "s/^ *'\([a-z]*\)' *: *\[.*/\1/p" "$source_root/meson.build" | xargs)
[ -n "$services" ] || fail "no reference service in meson.build"
contents=$(dpkg-deb -c "$work"/tamberlo-services_*.deb | awk '{ print $NF }' | sed 's|^\./|/|')
conffiles=$(dpkg-deb -I "$work"/tamberlo-services_*.deb conffiles)
for n in $services; do
  for f in "/usr/libexec/$n-service" "/lib/systemd/system/$n.service" \
           "/usr/share/man/man8/$n-service.8.gz" "/etc/audio-conf/$n.json"; do
    grep -qx "$f" <<<"$contents" || fail "tamberlo-services lacks $f"
  done
  grep -qx "/etc/audio-conf/$n.json" <<<"$conffiles" || fail "/etc/audio-conf/$n.json is no conffile"
done
grep -qx /etc/audio-conf/defaults.json <<<"$conffiles" || fail "/etc/audio-conf/defaults.json is no conffile"
ok "tamberlo-services: $services each with program, unit, manual page and settings (conffiles with the defaults)"
sed -n '/^Ok:/p; /^Fail:/p; /^Skipped:/p' "$work/dpkg-buildpackage.log" | tr -s ' ' | tr '\n' ' ' |
  sed 's/^/  tests during the build: /; s/$/\n/'

# ---- lintian: nothing above information ----
changes=$(ls "$work"/*.changes)
lintian --display-info --fail-on error,warning "$changes" >"$work/lintian.log" 2>&1
rc=$?
grep -v 'running with root privileges' "$work/lintian.log" | sed 's/^/  lintian: /'
[ $rc = 0 ] || fail "lintian reports errors or warnings"
ok "lintian: no error, no warning"

# ---- the symbols file: any change of the exported symbols fails ----
pkgdir=$work/src/debian/libtamberlo0
symbols=$work/src/debian/libtamberlo0.symbols
(cd "$work/src" && dpkg-gensymbols -plibtamberlo0 -P"$pkgdir" -c4 -I"$symbols" -O/dev/null) >/dev/null 2>&1 ||
  fail "the built library does not match debian/libtamberlo0.symbols"
sed '/ supermain@/d' "$symbols" >"$work/symbols.lost"
(cd "$work/src" && dpkg-gensymbols -plibtamberlo0 -P"$pkgdir" -c4 -I"$work/symbols.lost" -O/dev/null) \
  >/dev/null 2>&1 && fail "an exported symbol missing from the symbols file went unnoticed"
# A symbol of this release that the next one no longer has.
{ cat "$symbols"; echo " tamberlo_gone@LIBTAMBERLO_0 0.1.0"; } >"$work/symbols.extra"
(cd "$work/src" && dpkg-gensymbols -plibtamberlo0 -P"$pkgdir" -c4 -I"$work/symbols.extra" -v99.0 -O/dev/null) \
  >/dev/null 2>&1 && fail "a symbol the library lost went unnoticed"
ok "symbols file: $(grep -c '^ [a-z_]*@LIBTAMBERLO_0 ' "$symbols") symbols; a symbol added or lost fails the build"

# ---- the -dev package: a service builds against it with pkg-config ----
dev=$work/dev-root
mkdir "$dev"
dpkg-deb -x "$work"/libtamberlo-dev_*.deb "$dev"
dpkg-deb -x "$work"/libtamberlo0_*.deb "$dev"
pc=$(find "$dev" -name tamberlo.pc)
mkdir "$work/pc"
sed "s|^prefix=.*|prefix=$dev/usr|" "$pc" >"$work/pc/tamberlo.pc"
libdir=$(dirname "$(dirname "$pc")")
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "$source_root/tests/abi/install_consumer.c" -o "$work/consumer" \
  $(PKG_CONFIG_PATH=$work/pc pkg-config --cflags --libs tamberlo) ||
  fail "a C11 program does not build against libtamberlo-dev"
out=$(LD_LIBRARY_PATH=$libdir "$work/consumer") || fail "the program built against libtamberlo-dev failed"
grep -qF "$libdir/libtamberlo.so.0" <<<"$out" || fail "the program did not run with the packaged library: $out"
ok "libtamberlo-dev: a C11 program builds with pkg-config and runs with libtamberlo0"

# ---- installed into Debian 12 under systemd: the service starts ----
ct_require
# shellcheck disable=SC2086
ct_root "${TAMBERLO_ROOT_CACHE:-$source_root/build-systemd-root}" $CT_SOUND_PACKAGES
cc -std=c11 -O2 -Wall -Wextra -Werror "$source_root/tests/systemd/sound_pacer.c" -o "$work/sound-pacer" ||
  fail "build the sound pacer"
ct_name=tbdeb-$$
finish() {
  local rc=$? left
  ct_teardown
  left=$(ct_leftovers "$ct_name")
  [ -z "$left" ] || { echo "FAIL: left behind on the host:"; echo "$left"; exit 1; }
  exit $rc
}
ct_boot "$ct_name" "$CT_ROOT" || exit 1
trap finish EXIT
ct_sound "$work/sound-pacer" || fail "sound devices in the container"

runtime=(libtamberlo0 tamberlo-tools tamberlo-services)
ct_exec mkdir /tmp/debs
for p in "${runtime[@]}"; do
  f=$(ls "$work/${p}_"*.deb)
  ct_exec sh -c "cat >/tmp/debs/$(basename "$f")" <"$f"
done
ct_exec sh -c 'dpkg -i /tmp/debs/*.deb' >"$work/dpkg-i.log" 2>&1 ||
  { cat "$work/dpkg-i.log"; fail "dpkg -i ${runtime[*]}"; }
ok "installed ${runtime[*]} into Debian 12 with dpkg -i"

units=$(ct_exec dpkg -L tamberlo-services | sed -n 's|^/lib/systemd/system/\(.*\)\.service$|\1|p' | sort)
[ "$(echo $units)" = "$(echo $services | tr ' ' '\n' | sort | xargs)" ] ||
  fail "tamberlo-services ships the units $(echo $units), not those of $services"
for n in $units; do
  [ "$(ct_exec systemctl is-enabled "$n.service")" = enabled ] || fail "$n.service is not enabled"
  ct_exec tamberlo-check --quiet "/etc/audio-conf/$n.json" || fail "tamberlo-check refuses the shipped $n.json"
done
ok "every unit enabled by the package; tamberlo-check accepts the shipped settings of $(echo $units)"
for n in $units; do
  state=$(ct_exec systemctl show -P ActiveState "$n.service")/$(ct_exec systemctl show -P SubState "$n.service")
  [ "$state" = active/running ] ||
    state="$state, exit $(ct_exec systemctl show -P ExecMainStatus "$n.service"): $(ct_exec journalctl --no-pager -q -o cat -p err -t "$n-service" | tail -n 1)"
  echo "  $n.service with the shipped settings: $state"
done

# The shipped sender and receiver settings name devices, interfaces and
# peers of a real device (hw:0,0, eth0, 192.0.2.x), which this container
# has not: they get the container's sound devices and its clock service,
# replaced by a rename as an administrator would.
declare -A local_settings=(
  [netsend]='{"Source": {"Type": "alsa", "AlsaDevice": "capture"}, "Sinks": [{"Address": "127.0.0.1", "Port": 5004}], "Clock": {"Type": "gstnet", "Address": "127.0.0.1", "Port": 8554}, "QoS": 46}'
  [netrecv]='{"Sink": {"AlsaDevice": "playback"}, "Clock": {"Type": "system"}, "Sources": {"stage": {"Port": 5004}}, "Prio": ["stage"]}'
)
for n in $units; do
  [ -n "${local_settings[$n]:-}" ] || continue
  printf '%s\n' "${local_settings[$n]}" |
    ct_exec sh -c "cat >/etc/audio-conf/$n.json.new && mv /etc/audio-conf/$n.json.new /etc/audio-conf/$n.json"
  ct_exec systemctl reset-failed "$n.service"
  ct_exec systemctl restart "$n.service" 2>/dev/null
done
for n in $units; do
  deadline=$((SECONDS + 10))
  until [ "$(ct_exec systemctl is-active "$n.service")" = active ]; do
    [ $SECONDS -lt $deadline ] || {
      ct_exec systemctl status --no-pager "$n.service"
      fail "$n.service did not start from the package"
    }
    sleep 0.05
  done
  exe=$(ct_exec readlink "/proc/$(ct_exec systemctl show -P MainPID "$n.service")/exe")
  [ "$exe" = "/usr/libexec/$n-service" ] || fail "$n.service runs $exe"
  ct_exec journalctl --no-pager -q -o cat -u "$n.service" | grep -qF "Starting with config: /etc/audio-conf/$n.json" ||
    fail "$n.service: no start line in the journal"
  out=$(ct_exec systemd-analyze security --no-pager --threshold=20 "$n.service") ||
    fail "$n.service: exposure above 2.0: $(tail -n 1 <<<"$out")"
  settings=shipped
  [ -n "${local_settings[$n]:-}" ] && settings="the container's"
  ok "$n.service: started from the package with $settings settings, $exe, $(tail -n 1 <<<"$out" | sed 's/^→ //; s/Overall exposure level for [^:]*: /exposure /')"
done

ct_exec dpkg --purge tamberlo-services >"$work/dpkg-purge.log" 2>&1 ||
  { cat "$work/dpkg-purge.log"; fail "dpkg --purge tamberlo-services"; }
for n in $units; do
  state=$(ct_exec systemctl is-active "$n.service")
  [ "$state" = inactive ] || fail "$n.service is $state after the package was purged"
done
for f in defaults $units; do
  ct_exec test -e "/etc/audio-conf/$f.json" && fail "purge left /etc/audio-conf/$f.json"
done
ok "purged: the services stopped, their settings removed"

echo "Debian packages: $passed checks passed"
