#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The reference services under a real systemd: a Debian 12 container boots
# systemd as PID 1, the build is installed into it with `meson install`,
# and the services' own units are driven through the life the library
# promises them: readiness, settings applied at run time or by a restart,
# reload, restarts for defaults, refused settings, removal, watchdog, stop,
# journal priorities and the sandbox. The container's sound devices are
# null devices paced like a sound card (container.sh, ct_sound); the sender
# streams to the receiver on the clock service's clock. Checks that wait
# (readiness, watchdog, restarts) run for every service at once.
#
#   real_systemd_test.sh BUILD_DIR [SERVICE...]
#
# Exit 77 (skip) where the machine cannot boot a container. The Debian root
# is cached in $TAMBERLO_ROOT_CACHE (default: build-systemd-root/ in the
# source tree); nothing else stays behind, also when a check fails.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: real_systemd_test.sh BUILD_DIR [SERVICE...]}" && pwd)
shift
# shellcheck source=container.sh
source "$here/container.sh"

ct_require
# shellcheck disable=SC2086
ct_root "${TAMBERLO_ROOT_CACHE:-$source_root/build-systemd-root}" $CT_SOUND_PACKAGES

# ---- what to drive: every row of services.list, or those named ----
declare -A valid applied applied_proof restart proof refused
names=()
trim() { sed 's/^ *//; s/ *$//' <<<"$1"; }
while IFS='|' read -r name v a ap r p x; do
  name=$(trim "$name")
  case "$name" in ''|'#'*) continue ;; esac
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  names+=("$name")
  valid[$name]=$(trim "$v")
  applied[$name]=$(trim "$a")
  applied_proof[$name]=$(trim "$ap")
  restart[$name]=$(trim "$r")
  proof[$name]=$(trim "$p")
  refused[$name]=$(trim "$x")
done < <(grep -v '^#' "$here/services.list")
[ ${#names[@]} -gt 0 ] || { echo "no service to test"; exit 1; }

stage=$(mktemp -d "${TMPDIR:-/tmp}/tamberlo-systemd-stage-XXXXXX")
cleanup_stage() { rm -rf "$stage"; }
meson install -C "$build" --destdir "$stage" --no-rebuild --quiet >"$stage.log" 2>&1 ||
  { cat "$stage.log"; rm -f "$stage.log"; cleanup_stage; echo "FAIL: meson install"; exit 1; }
rm -f "$stage.log"

passed=0
ok() { passed=$((passed + 1)); echo "ok - $*"; }
fail() {
  echo "FAIL: $*"
  for n in "${names[@]}"; do
    ct_exec systemctl status --no-pager -n 0 "$n.service" 2>&1 | sed 's/^/  /'
    ct_exec journalctl --no-pager -o short-monotonic -u "$n.service" 2>&1 | tail -n 30 | sed 's/^/  /'
  done
  exit 1
}

prop() { ct_exec systemctl show -P "$2" "$1.service"; }
# wait_for SECONDS DESCRIPTION COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "$what (not within ${limit}s)"
    sleep 0.05
  done
}
is_state() { [ "$(prop "$1" ActiveState)/$(prop "$1" SubState)" = "$2" ]; }
running() { is_state "$1" active/running; }
restarts_reach() { [ "$(prop "$1" NRestarts)" -ge "$2" ] && running "$1"; }
journal_has() { ct_exec journalctl --no-pager -q -o cat -u "$1.service" | grep -qF -- "$2"; }
# Settings replaced by a rename, as the README advises.
put_settings() { put_file "/etc/audio-conf/$1.json" "$2"; }
put_file() {
  printf '%s\n' "$2" | ct_exec sh -c "cat >'$1.new' && chmod 644 '$1.new' && mv -f '$1.new' '$1'"
}

# Whatever ends the run, the container goes, and nothing of it may stay.
finish() {
  local rc=$? left
  ct_teardown
  cleanup_stage
  left=$(ct_leftovers "$ct_name")
  if [ -n "$left" ]; then
    echo "FAIL: left behind on the host:"; echo "$left"
    exit 1
  fi
  exit $rc
}
ct_name=tbsd-$$
echo "container $ct_name"
ct_boot "$ct_name" "$CT_ROOT" || { cleanup_stage; exit 1; }
trap finish EXIT
[ -n "${TB_SYSTEMD_FAIL_AFTER_BOOT:-}" ] && fail "failing on purpose after the boot"

# The install as it stands, the sound devices, then the settings the units
# name.
tar -C "$stage" -cf - . | ct_exec tar -C / --no-overwrite-dir -xf - || fail "copy the install into the container"
ct_exec ldconfig
ct_sound "$build/tests/systemd/sound-pacer" || fail "sound devices in the container"
ct_exec mkdir -p /etc/audio-conf
put_file /etc/audio-conf/defaults.json "$(cat "$source_root/examples/defaults.json")"
for n in "${names[@]}"; do
  unit=$(ct_exec systemctl show -P FragmentPath "$n.service")
  case "$unit" in
    */lib/systemd/system/"$n".service) ok "$n: unit installed by meson install at $unit" ;;
    *) fail "$n: no installed unit ($unit)" ;;
  esac
  put_settings "$n" "${valid[$n]}"
done

# drop_in NAME TEXT...: NAME.conf under /run for each service, in the order
# of names, holding [Service] and that service's TEXT; drop_in_gone
# removes them all.
drop_in() {
  local name=$1 n
  shift
  for n in "${names[@]}"; do
    ct_exec mkdir -p "/run/systemd/system/$n.service.d"
    printf '[Service]\n%s\n' "$1" | ct_exec sh -c "cat >/run/systemd/system/$n.service.d/$name.conf"
    shift
  done
  ct_exec systemctl daemon-reload
}
drop_in_gone() {
  local n
  for n in "${names[@]}"; do ct_exec rm -r "/run/systemd/system/$n.service.d"; done
  ct_exec systemctl daemon-reload
}
exec_line() { ct_exec sh -c "sed -n 's/^ExecStart=//p' \"\$(systemctl show -P FragmentPath $1.service)\""; }
units=("${names[@]/%/.service}")

# ---- readiness: activating until READY=1, active after it ----
# The same programs, started two seconds late: until they have sent
# READY=1 the units must stay "activating", where a plain process would
# count as started at once.
late=()
for n in "${names[@]}"; do
  late+=("$(printf 'ExecStart=\nExecStart=/bin/sh -c '\''sleep 2; exec "$$0" "$$@"'\'' %s' "$(exec_line "$n")")")
done
drop_in late "${late[@]}"
ct_exec systemctl start --no-block "${units[@]}"
for n in "${names[@]}"; do
  wait_for 5 "$n: activating while the program has not sent READY=1" is_state "$n" activating/start
done
sleep 1
for n in "${names[@]}"; do
  is_state "$n" activating/start || fail "$n: active before READY=1: $(prop "$n" ActiveState)"
done
for n in "${names[@]}"; do
  wait_for 10 "$n: active after READY=1" running "$n"
  began=$(prop "$n" ExecMainStartTimestampMonotonic)
  ready=$(prop "$n" ActiveEnterTimestampMonotonic)
  [ $((ready - began)) -ge 2000000 ] ||
    fail "$n: active $(( (ready - began) / 1000 )) ms after the start, before READY=1"
  ok "$n: activating until READY=1, active $(( (ready - began) / 1000 )) ms after the process started"
done
drop_in_gone
ct_exec systemctl restart "${units[@]}" || fail "restart from their own units"
for n in "${names[@]}"; do wait_for 10 "$n: running from its own unit" running "$n"; done

# ---- the sandbox: each option in force on the running service ----
for n in "${names[@]}"; do
  pid=$(prop "$n" MainPID)
  status=$(ct_exec cat "/proc/$pid/status")
  field() { awk -v f="$1:" '$1 == f { print $2 }' <<<"$status"; }
  [ "$(field Uid)" != 0 ] && [ "$(field Uid)" -ge 61184 ] ||
    fail "$n: runs as uid $(field Uid), not a dynamic user"
  [ "$(field CapEff)" = 0000000000000000 ] && [ "$(field CapBnd)" = 0000000000000000 ] ||
    fail "$n: capabilities left: effective $(field CapEff), bounding $(field CapBnd)"
  [ "$(field NoNewPrivs)" = 1 ] || fail "$n: new privileges can be gained"
  [ "$(field Seccomp)" = 2 ] || fail "$n: no system call filter"
  groups=$(awk '$1 == "Groups:" { $1 = ""; print }' <<<"$status" | xargs)
  for g in $(prop "$n" SupplementaryGroups); do
    gid=$(ct_exec getent group "$g" | cut -d: -f3)
    [[ " $groups " == *" $gid "* ]] || fail "$n: not in the group $g ($gid): $groups"
  done
  ok "$n: dynamic user $(field Uid), groups ${groups:-none}, no capability, no new privileges, a system call filter"
  # Exposure as systemd rates the loaded unit.
  out=$(ct_exec systemd-analyze security --no-pager --threshold=20 "$n.service") ||
    fail "$n: exposure above 2.0: $(tail -n 1 <<<"$out")"
  ok "$n: $(tail -n 1 <<<"$out" | sed 's/^→ //')"
done

# ---- each sandboxing option makes a difference ----
# The probe tries what each option forbids: once as a plain unprivileged
# unit, once in the place of the service under the service's own unit. An
# option the unit sets must turn "allowed" into "denied".
probe=/usr/local/libexec/tamberlo-sandbox-probe
ct_exec sh -c "cat >$probe && chmod 755 $probe" <"$build/tests/systemd/sandbox-probe" ||
  fail "copy the sandbox probe into the container"
ct_exec sh -c ': >/tmp/sandbox-probe-marker && chmod 644 /tmp/sandbox-probe-marker &&
  mkdir -m 1777 /var/lib/sandbox-probe'
namespaces=$(for k in ipc uts mnt; do ct_exec readlink "/proc/1/ns/$k"; done | tr '\n' ' ')
ct_exec systemd-run --wait -q -p User=nobody -p StandardOutput=truncate:/run/probe-plain.out \
  $probe $namespaces || fail "the probe as a plain unit"
plain=$(ct_exec cat /run/probe-plain.out)
# Whether a unit sets the option the probe row is named after.
option_set() {
  local value
  value=$(prop "$1" "$2")
  case "$2" in
    ProtectSystem) [ "$value" = strict ] ;;
    SoundDevices) prop "$1" DeviceAllow | grep -q '^char-alsa rw' ;;
    ProtectProc) [ "$value" = invisible ] ;;
    ProcSubset) [ "$value" = pid ] ;;
    RestrictAddressFamilies) [ -n "$value" ] && [[ "$value" != *AF_NETLINK* ]] && [[ "$value" != "~"* ]] ;;
    SystemCallFilter) [ -n "$value" ] ;;
    ReadOnlyPaths) [[ " $value " == *" /run "* ]] ;;
    TemporaryFileSystem) [[ "$value" == */dev/shm* ]] ;;
    UMask) [ "$value" = 0077 ] ;;
    *) [ "$value" = yes ] ;;
  esac
}
for n in "${names[@]}"; do
  ct_exec systemctl stop "$n.service"
  ct_exec mkdir -p "/run/systemd/system/$n.service.d"
  printf '[Service]\nType=oneshot\nRestart=no\nRestartForceExitStatus=\nExecStart=\nExecStart=%s %s\nStandardOutput=truncate:/run/probe-unit.out\n' \
    "$probe" "$namespaces" | ct_exec sh -c "cat >/run/systemd/system/$n.service.d/probe.conf"
  ct_exec systemctl daemon-reload
  ct_exec systemctl start "$n.service" || fail "$n: the probe under the unit"
  confined=$(ct_exec cat /run/probe-unit.out)
  ct_exec rm -r "/run/systemd/system/$n.service.d"
  ct_exec systemctl daemon-reload
  shown=() untested=() unset=()
  while read -r option result; do
    [ -n "$option" ] || continue
    before=$(awk -v o="$option" '$1 == o { print $2 }' <<<"$plain")
    if [ "$option" = SoundDevices ]; then
      # Granted, not forbidden: the unit that allows the sound devices
      # opens them, one that does not cannot, and neither can a plain
      # unit without the audio group.
      [ "$before" = denied ] || fail "a plain unit opens the sound devices"
      if option_set "$n" SoundDevices; then
        [ "$result" = allowed ] || fail "$n: its unit allows the sound devices, but they do not open"
        sound="the sound devices open (a plain unit is denied them)"
      else
        [ "$result" = denied ] || fail "$n: opens the sound devices, which its unit does not allow"
        sound="no sound device"
      fi
    elif ! option_set "$n" "$option"; then
      unset+=("$option")
    elif [ "$result" != denied ]; then
      fail "$n: $option is set but the service is still $result what it forbids"
    elif [ "$before" = allowed ]; then
      shown+=("$option")
    else
      untested+=("$option")
    fi
  done <<<"$confined"
  [ ${#shown[@]} -gt 0 ] || fail "$n: the probe showed no option in force"
  ok "$n: in force: ${shown[*]}; $sound"
  [ ${#untested[@]} -eq 0 ] || echo "  $n: denied even to a plain unit here: ${untested[*]}"
  [ ${#unset[@]} -eq 0 ] || echo "  $n: not set by the unit: ${unset[*]}"
  ct_exec systemctl start "$n.service" || fail "$n: start after the probe"
  wait_for 10 "$n: running" running "$n"
done

# ---- SIGUSR1 and SIGUSR2 through the sandbox ----
for n in "${names[@]}"; do
  ct_exec systemctl kill -s USR1 "$n.service"
  wait_for 5 "$n: warning about the missing threshold list" journal_has "$n" "Failed to read debug-level"
  put_file "/run/$n/gstdebug" "$n:4"
  ct_exec systemctl kill -s USR1 "$n.service"
  wait_for 5 "$n: threshold list read from its runtime directory" journal_has "$n" "Debug-level:\"$n:4"
  ct_exec systemctl kill -s USR2 "$n.service"
  wait_for 5 "$n: status file written" ct_exec test -s "/run/$n/$n.json"
  ok "$n: SIGUSR1 reads /run/$n/gstdebug, SIGUSR2 writes /run/$n/$n.json"
done

# ---- the sound devices keep their pace: no service spins ----
# A null device without its pace keeps a core busy; so would a sender that
# floods. The sender's packets are counted at both ends, and the status
# files written on SIGUSR2 say what runs: the sender sending on the clock
# service's clock, synchronised, the receiver playing its one source at
# the volume of its settings, neither with SRTP (no key here).
stream=""
[ -n "${valid[netsend]:-}" ] && [ -n "${valid[netrecv]:-}" ] && stream=yes
# Prints the time (ms) and the packets sent and received; with "check",
# also holds both status files to what the settings describe.
packets() {
  local now
  now=$(( $(date +%s%N) / 1000000 ))
  ct_exec systemctl kill -s USR2 netsend.service netrecv.service
  sleep 0.2
  python3 - "$now" "${1:-}" <(ct_exec cat /run/netsend/netsend.json) <(ct_exec cat /run/netrecv/netrecv.json) <<'PY'
import json, sys
now, check = sys.argv[1:3]
s, r = (json.loads(open(f).read()) for f in sys.argv[3:])
if check:
    sink, src = s["Sinks"][0], r["Sources"][0]
    got = {
        "sender state": (s["State"], "sending"),
        "sender sink": ("%s:%d %s" % (sink["Address"], sink["Port"], sink["State"]), "127.0.0.1:5004 sending"),
        "sender clock": ("%s %s" % (s["Clock"]["Type"], s["Clock"]["Synchronised"]), "gstnet True"),
        "sender SRTP": (s["SRTP"]["Enabled"], False),
        "receiver source": ("%s:%d %s" % (src["Name"], src["Port"], src["State"]), "stage:5004 playing"),
        "receiver volume": ("%.1f dB mute %s" % (src["Volume"], src["Mute"]), "-3.0 dB mute False"),
        "receiver clock": (src["Clock"]["Synchronised"], True),
        "receiver SRTP": (src["SRTP"]["Enabled"], False),
        "receiver sink": (r["Sink"]["AlsaDevice"], "playback"),
    }
    wrong = ["%s: %r, not %r" % (k, v[0], v[1]) for k, v in got.items() if v[0] != v[1]]
    if wrong:
        sys.exit("status: " + "; ".join(wrong))
print(now, s["Sinks"][0]["PacketsSent"], r["Sources"][0]["PacketsReceived"])
PY
}
ticks() { ct_exec cat "/proc/$(prop "$1" MainPID)/stat" | awk '{ print $14 + $15 }'; }
declare -A cpu0
[ -n "$stream" ] && read -r ms0 sent0 received0 <<<"$(packets)"
for n in "${names[@]}"; do cpu0[$n]=$(ticks "$n"); done
t0=$(date +%s%N)
sleep 2
hz=$(getconf CLK_TCK)
for n in "${names[@]}"; do
  percent=$(( ($(ticks "$n") - cpu0[$n]) * 100 * 1000000000 / hz / ($(date +%s%N) - t0) ))
  [ "$percent" -lt 25 ] || fail "$n: $percent % of a core while it runs"
  ok "$n: $percent % of a core while it runs"
done
if [ -n "$stream" ]; then
  out=$(packets check) || fail "netsend, netrecv: $out"
  read -r ms1 sent1 received1 <<<"$out"
  # The "normal" profile puts 4 ms of audio in a packet (1152 bytes of
  # 24-bit stereo at 48 kHz): 250 packets a second. Half as many still
  # flows on a loaded machine; a flood is thousands.
  rate=$(( (sent1 - sent0) * 1000 / (ms1 - ms0) ))
  [ "$rate" -ge 125 ] && [ "$rate" -le 375 ] || fail "netsend: $rate packets a second, not about 250"
  [ $((received1 - received0)) -gt 0 ] || fail "netrecv: nothing received from the sender"
  ok "netsend -> netrecv through both sandboxes: $rate packets a second sent, $((received1 - received0)) received in $((ms1 - ms0)) ms"
  ok "status on SIGUSR2: netsend sending to 127.0.0.1:5004 on the synchronised gstnet clock, netrecv playing stage at -3.0 dB; no SRTP"
fi

# ---- no memory both writable and executable, compiled code still runs ----
# MemoryDenyWriteExecute= refuses such mappings; GStreamer's audio
# elements then compile their inner loops (ORC) into a file in the private
# /tmp, mapped once to write and once to run. The receiver, which scales
# and mixes what it plays, shows the second mapping.
for n in "${names[@]}"; do
  maps=$(ct_exec cat "/proc/$(prop "$n" MainPID)/maps") || fail "$n: no memory map"
  wx=$(awk '$2 ~ /w/ && $2 ~ /x/' <<<"$maps")
  [ -z "$wx" ] || fail "$n: memory both writable and executable: $wx"
  compiled=$(awk '$2 ~ /x/ && $6 ~ /orcexec/' <<<"$maps" | wc -l)
  [ "$n" != netrecv ] || [ "$compiled" -gt 0 ] ||
    fail "$n: no compiled code mapped; the executable mappings: $(awk '$2 ~ /x/ { print $6 }' <<<"$maps" | sort -u | xargs)"
  ok "$n: no writable and executable memory; $compiled executable mapping(s) of compiled code"
done

# ---- settings it can apply: applied, no restart ----
for n in "${names[@]}"; do
  before=$(prop "$n" NRestarts) oldpid=$(prop "$n" MainPID)
  put_settings "$n" "${applied[$n]}"
  wait_for 5 "$n: the change applied" journal_has "$n" "${applied_proof[$n]}"
  sleep 0.5
  running "$n" && [ "$(prop "$n" MainPID)" = "$oldpid" ] && [ "$(prop "$n" NRestarts)" = "$before" ] ||
    fail "$n: restarted for a change it applies at run time"
  ok "$n: a change it can apply is applied by the running process (\"${applied_proof[$n]}\")"
done

# ---- systemctl reload: the settings read again by the same process ----
for n in "${names[@]}"; do
  oldpid=$(prop "$n" MainPID)
  ct_exec systemctl reload "$n.service" || fail "$n: systemctl reload failed"
  wait_for 5 "$n: SIGHUP read the settings again" journal_has "$n" "Received SIGHUP, reading the settings file again."
  running "$n" && [ "$(prop "$n" MainPID)" = "$oldpid" ] || fail "$n: not the same process after reload"
  ok "$n: systemctl reload reads the settings again in the running process"
done

# ---- settings that cannot be applied at run time: 75, restarted with them ----
declare -A count oldpids
for n in "${names[@]}"; do
  count[$n]=$(prop "$n" NRestarts) oldpids[$n]=$(prop "$n" MainPID)
  put_settings "$n" "${restart[$n]}"
done
for n in "${names[@]}"; do
  wait_for 15 "$n: restarted after a change it cannot apply" restarts_reach "$n" $((count[$n] + 1))
  [ "$(prop "$n" MainPID)" != "${oldpids[$n]}" ] || fail "$n: same process after the restart"
  wait_for 5 "$n: the new process runs with the new settings" journal_has "$n" "${proof[$n]}"
  wait_for 5 "$n: the reason for the restart logged" journal_has "$n" "Couldn't apply new settings at runtime"
  ok "$n: a change it cannot apply ends it with 75; restarted ($(prop "$n" NRestarts)) with the new settings"
done

# ---- a changed defaults file restarts every service ----
for n in "${names[@]}"; do count[$n]=$(prop "$n" NRestarts); done
put_file /etc/audio-conf/defaults.json "$(cat "$source_root/examples/defaults.json")"
for n in "${names[@]}"; do
  wait_for 15 "$n: restarted after the defaults changed" restarts_reach "$n" $((count[$n] + 1))
done
ok "changed defaults file: ${names[*]} restarted"

# ---- watchdog: a stopped process misses its keep-alives ----
# 10 s, the shortest the library accepts, to keep the wait short.
watchdog=()
for n in "${names[@]}"; do watchdog+=("WatchdogSec=10"); done
drop_in watchdog "${watchdog[@]}"
ct_exec systemctl restart "${units[@]}"
for n in "${names[@]}"; do
  wait_for 10 "$n: running with a 10 s watchdog" running "$n"
  count[$n]=$(prop "$n" NRestarts) oldpids[$n]=$(prop "$n" MainPID)
done
ct_exec systemctl kill --kill-who=main -s STOP "${units[@]}"
for n in "${names[@]}"; do
  wait_for 25 "$n: killed by the watchdog and restarted" restarts_reach "$n" $((count[$n] + 1))
  [ "$(prop "$n" MainPID)" != "${oldpids[$n]}" ] || fail "$n: same process after the watchdog"
  # The manager's own lines reach the journal a moment after it acted on
  # them: on a loaded machine later than the restart itself.
  wait_for 5 "$n: the watchdog timeout in the journal" journal_has "$n" "Watchdog timeout (limit 10s)!"
  wait_for 5 "$n: the watchdog as the result" journal_has "$n" "Failed with result 'watchdog'"
  ok "$n: SIGSTOP -> watchdog timeout after 10 s -> killed and restarted"
done
drop_in_gone

# ---- refused settings: 1, failed and not restarted ----
declare -A active_at
ct_exec systemctl restart "${units[@]}"
for n in "${names[@]}"; do
  wait_for 10 "$n: running" running "$n"
  count[$n]=$(prop "$n" NRestarts) active_at[$n]=$(prop "$n" ActiveEnterTimestampMonotonic)
  put_settings "$n" "${refused[$n]}"
done
for n in "${names[@]}"; do
  wait_for 10 "$n: failed after refused settings" is_state "$n" failed/failed
  [ "$(prop "$n" ExecMainStatus)" = 1 ] || fail "$n: exit status $(prop "$n" ExecMainStatus), not 1"
done
# Past RestartSec: still failed, never restarted.
sleep 1.5
for n in "${names[@]}"; do
  is_state "$n" failed/failed && [ "$(prop "$n" NRestarts)" = "${count[$n]}" ] ||
    fail "$n: restarted after refused settings"
  # Started again with them: refused at start, never reported ready.
  ct_exec systemctl start "$n.service" 2>/dev/null && fail "$n: started with refused settings"
  is_state "$n" failed/failed || fail "$n: $(prop "$n" ActiveState) with refused settings"
  [ "$(prop "$n" ActiveEnterTimestampMonotonic)" = "${active_at[$n]}" ] || fail "$n: became active with refused settings"
  ok "$n: refused settings end it with 1; failed, not restarted, and not started again"
done

# ---- settings file removed: 0, inactive ----
for n in "${names[@]}"; do
  put_settings "$n" "${valid[$n]}"
  ct_exec systemctl reset-failed "$n.service"
done
ct_exec systemctl start "${units[@]}" || fail "start with valid settings"
for n in "${names[@]}"; do
  wait_for 10 "$n: running" running "$n"
  ct_exec rm "/etc/audio-conf/$n.json"
done
for n in "${names[@]}"; do
  wait_for 10 "$n: inactive after its settings file was removed" is_state "$n" inactive/dead
  [ "$(prop "$n" ExecMainStatus)" = 0 ] && [ "$(prop "$n" Result)" = success ] ||
    fail "$n: ended with $(prop "$n" ExecMainStatus) ($(prop "$n" Result))"
done
sleep 1.5
for n in "${names[@]}"; do
  is_state "$n" inactive/dead || fail "$n: started again without a settings file"
  ok "$n: settings file removed: exit 0, inactive, not restarted"
  put_settings "$n" "${valid[$n]}"
done

# ---- systemctl stop: 0 within a second ----
for n in "${names[@]}"; do
  ct_exec systemctl start "$n.service" || fail "$n: start"
  wait_for 10 "$n: running" running "$n"
  t0=$(date +%s%N)
  ct_exec systemctl stop "$n.service" || fail "$n: systemctl stop failed"
  ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  is_state "$n" inactive/dead && [ "$(prop "$n" ExecMainStatus)" = 0 ] &&
    [ "$(prop "$n" Result)" = success ] ||
    fail "$n: stop ended it with $(prop "$n" ExecMainStatus) ($(prop "$n" Result))"
  [ $ms -lt 1000 ] || fail "$n: systemctl stop took $ms ms"
  ok "$n: systemctl stop: exit 0 in $ms ms"
done

# ---- the journal: the library's lines at their priorities, no colour ----
for n in "${names[@]}"; do
  ct_exec journalctl --no-pager -o json -u "$n.service" >"$stage/journal.json" ||
    fail "$n: journalctl"
  python3 - "$stage/journal.json" "$n" "${applied_proof[$n]}" "${proof[$n]}" <<'PY' || fail "$n: journal priorities"
import json, sys
entries = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
name = sys.argv[2]
own = [e for e in entries if e.get("_COMM", "").startswith(name[:15]) or
       e.get("SYSLOG_IDENTIFIER") == name + "-service"]
def text(e):
    m = e.get("MESSAGE")
    return bytes(m).decode(errors="replace") if isinstance(m, list) else (m or "")
expect = [
    ("Starting with config: /etc/audio-conf/%s.json" % name, "6"),
    ("Watchdog is enabled, timeout set to ", "6"),
    ("Error validating: ", "3"),
    ("Received exit signal and will terminate.", "4"),
    ("Failed to read debug-level from ", "4"),
    ("Couldn't apply new settings at runtime.", "6"),
    # The service's own lines: a change applied, the settings in use.
    (sys.argv[3], "6"),
    (sys.argv[4], "6"),
]
bad = 0
for line, priority in expect:
    found = [e for e in own if text(e).startswith(line)]
    if not found:
        print("  no line %r" % line); bad = 1; continue
    wrong = [e.get("PRIORITY") for e in found if e.get("PRIORITY") != priority]
    if wrong:
        print("  %r at priority %s, not %s" % (line, wrong[0], priority)); bad = 1
coloured = [text(e) for e in own if "\x1b" in text(e)]
if coloured:
    print("  coloured line: %r" % coloured[0]); bad = 1
print("  %d lines of the service in the journal" % len(own))
sys.exit(bad)
PY
  ok "$n: the journal holds its lines at err, warning and info, without colour"
done

# A check that fails leaves nothing behind either.
out=$(TB_SYSTEMD_FAIL_AFTER_BOOT=1 "$0" "$build" "${names[@]}" 2>&1)
rc=$?
failed_name=$(sed -n 's/^container //p' <<<"$out")
[ $rc = 1 ] && [ -n "$failed_name" ] && grep -q "failing on purpose" <<<"$out" ||
  fail "a run with a failing check ended with $rc: $out"
[ -z "$(ct_leftovers "$failed_name")" ] || fail "a failed run left $(ct_leftovers "$failed_name")"
ok "a failed check tears the container down and leaves nothing behind"

echo "real systemd: $passed checks passed (${names[*]})"
