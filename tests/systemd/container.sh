# SPDX-License-Identifier: LGPL-2.1-or-later
# Sourced by the real-systemd tests: a Debian 12 root with systemd as PID 1
# of a container, booted with systemd-nspawn and driven with nsenter, since
# the machine has no service manager of its own to ask.
#
#   ct_require                      exit 77 with the reason when this machine cannot
#   ct_root CACHE_DIR [PACKAGE...]  set CT_ROOT to a Debian 12 root (debootstrap,
#                                   cached), with PACKAGEs installed on top of it
#                                   in a copy of its own (cached too)
#   ct_boot NAME ROOT               boot it (writes go to a tmpfs overlay)
#   ct_exec CMD...                  run a command inside, bounded in time
#   ct_sound PACER                  give the booted container sound devices
#   ct_run NAME ROOT CMD...         run one command in a throw-away container of
#                                   ROOT that shares the host's network (no boot)
#   ct_teardown                     power off, then remove what the boot left
#   ct_leftovers                    print what a container of NAME left on the host
#
# ct_boot installs ct_teardown as the EXIT trap, so a failed check cleans up
# too. Every name includes the caller's pid: parallel runs never meet.

CT_NAME="" CT_NSPAWN="" CT_LEADER="" CT_WORK="" CT_ROOT="" CT_CGROUPS=()

# Runtime libraries of the services, besides what systemd brings.
CT_PACKAGES=systemd,systemd-sysv,dbus,libnss-systemd,libglib2.0-0,libgstreamer1.0-0,libjansson4
# The GStreamer elements the sender and receiver run (no SRTP: the
# container's settings have no key), for ct_root's second argument. The
# plain root stays as small as a fresh machine: the set-up sets are
# resolved against it.
CT_SOUND_PACKAGES="gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-alsa"

ct_skip() {
  echo "SKIP: $*"
  exit 77
}

ct_require() {
  [ "$(id -u)" -eq 0 ] || ct_skip "booting a container needs root"
  command -v systemd-nspawn >/dev/null || ct_skip "systemd-nspawn is not installed (systemd-container)"
  command -v nsenter >/dev/null || ct_skip "nsenter is not installed (util-linux)"
  [ -w /sys/fs/cgroup ] || [ -w /sys/fs/cgroup/unified ] ||
    ct_skip "no writable cgroup file system for the container"
}

# The Debian archive this machine installs from: the first source that
# carries the release itself (not -updates or -security).
ct_mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list 2>/dev/null |
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                       if ($(i + 1) == "bookworm") { print $i; exit } }')
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk 'BEGIN { RS = ""; FS = "\n" }
           { u = ""; s = 0
             for (i = 1; i <= NF; i++) {
               if ($i ~ /^URIs:/) { split($i, w, " "); u = w[2] }
               if ($i ~ /^Suites:/ && $i ~ /[ ]bookworm([ ]|$)/) s = 1 }
             if (u != "" && s) { print u; exit } }')
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

# A minimal Debian 12 root with systemd and the services' runtime
# libraries. Built once per package list and mirror in CACHE_DIR (a build
# directory), then only read: containers boot it with an overlay. With
# more packages: a copy of that root with them installed by apt, built
# once per list as well.
ct_root() {
  local cache=$1 mirror key root
  shift
  command -v debootstrap >/dev/null || ct_skip "debootstrap is not installed"
  mirror=$(ct_mirror)
  key=$(printf '%s\n' "$CT_PACKAGES" "$mirror" "$(dpkg-query -W -f='${Version}' debootstrap)" |
    sha256sum | cut -c1-12)
  root=$cache/bookworm-$key
  mkdir -p "$cache"
  (
    flock 9
    [ -x "$root/usr/lib/systemd/systemd" ] && exit 0
    rm -rf "$cache"/bookworm-* "$cache"/tmp.*
    local tmp
    tmp=$(mktemp -d "$cache/tmp.XXXXXX")
    echo "debootstrap bookworm from $mirror into $root" >&2
    if ! debootstrap --variant=minbase --include="$CT_PACKAGES" bookworm "$tmp" "$mirror" \
         >"$tmp.log" 2>&1; then
      tail -n 20 "$tmp.log" >&2
      rm -rf "$tmp"
      exit 1
    fi
    # Each boot makes its own machine id; mktemp made the root 0700.
    : >"$tmp/etc/machine-id"
    chmod 755 "$tmp"
    mv "$tmp" "$root"
    rm -f "$tmp.log"
  ) 9>"$cache/.lock" || ct_skip "no Debian 12 root: debootstrap from $mirror failed"
  CT_ROOT=$root
  [ $# -gt 0 ] || return 0

  local packages="$*" layer
  layer=$root-with-$(printf '%s\n' "$packages" | sha256sum | cut -c1-12)
  (
    flock 9
    [ -x "$layer/usr/lib/systemd/systemd" ] && exit 0
    rm -rf "$root"-with-* "$cache"/layer.*
    local tmp
    tmp=$(mktemp -d "$cache/layer.XXXXXX")
    echo "installing $packages into a copy of $root" >&2
    cp -a "$root/." "$tmp/" &&
      CT_RUN_WRITABLE=1 ct_run "tblayer-$$" "$tmp" sh -c '
          apt-get -q update && apt-get install -y -q --no-install-recommends "$@" &&
          apt-get clean && rm -rf /var/lib/apt/lists/*' _ $packages >"$tmp.log" 2>&1 ||
      { tail -n 20 "$tmp.log" >&2; rm -rf "$tmp" "$tmp.log"; exit 1; }
    chmod 755 "$tmp"
    mv "$tmp" "$layer"
    rm -f "$tmp.log"
  ) 9>"$cache/.lock" || ct_skip "no Debian 12 root with $packages: apt in a container failed"
  CT_ROOT=$layer
}

ct_exec() {
  timeout 60 nsenter -t "$CT_LEADER" -a \
    env -i PATH=/usr/local/bin:/usr/bin:/usr/sbin:/bin:/sbin LANG=C.UTF-8 SYSTEMD_COLORS=0 "$@"
}

# Sound devices for a container without a sound card (the machine has none
# and cannot load a driver that fakes one), reached the way the services
# reach a card, through ALSA, in /etc/asound.conf:
#   capture   ALSA's null device, its input read from the FIFO
#             /run/sound/capture, into which the pacer writes one byte per
#             10 ms: the file plugin reads it once per period, so capture
#             goes at the pace of the 10 ms periods of the services'
#             "normal" profile
#   playback  what is played goes to the FIFO /run/sound/playback, which
#             the pacer drains at 384000 bytes/s (48 kHz, two channels of
#             32 bits: the receiver's mix) through a one-page pipe
# Without the pacer, null devices take and give audio as fast as a program
# asks: a sender would capture and send as fast as a core can, a
# receiver's sink would spin. The FIFOs belong to the audio group, as
# device nodes do. /dev/snd gets the nodes of card 0 with no driver behind
# them: opening one fails with ENXIO only once permissions and device
# policy let it through, which the sandbox probe uses.
ct_sound() {
  local pacer=$1 role
  ct_exec sh -c 'mkdir -p /usr/local/libexec && cat >/usr/local/libexec/tamberlo-sound-pacer &&
                 chmod 755 /usr/local/libexec/tamberlo-sound-pacer' <"$pacer" || return 1
  ct_exec sh -c '
      set -e
      install -d -m 755 /run/sound /dev/snd
      mkfifo -m 660 /run/sound/capture /run/sound/playback
      mknod -m 660 /dev/snd/controlC0 c 116 0
      mknod -m 660 /dev/snd/pcmC0D0p c 116 16
      mknod -m 660 /dev/snd/pcmC0D0c c 116 24
      chgrp audio /run/sound/capture /run/sound/playback /dev/snd/*' || return 1
  ct_exec sh -c 'cat >/etc/asound.conf' <<'EOF' || return 1
pcm.capture {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile "/run/sound/capture"
  format "raw"
}
pcm.playback {
  type file
  slave.pcm "null"
  file "/run/sound/playback"
  format "raw"
}
EOF
  for role in "capture 10000" "playback 384000"; do
    set -- $role
    printf '[Unit]\nDescription=Pace of the %s device\n[Service]\nExecStart=%s %s /run/sound/%s %s\nRestart=always\nRestartSec=100ms\n' \
      "$1" /usr/local/libexec/tamberlo-sound-pacer "$1" "$1" "$2" |
      ct_exec sh -c "cat >/run/systemd/system/sound-$1.service" || return 1
  done
  ct_exec systemctl daemon-reload &&
    ct_exec systemctl start sound-capture.service sound-playback.service
}

ct_cgroup_bases() {
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    echo /sys/fs/cgroup
  else
    for h in systemd unified; do
      [ -d /sys/fs/cgroup/$h ] && echo /sys/fs/cgroup/$h
    done
  fi
}

ct_boot() {
  CT_NAME=$1
  local root=$2 base pid deadline state
  CT_WORK=$(mktemp -d "${TMPDIR:-/tmp}/$CT_NAME.XXXXXX")
  trap ct_teardown EXIT
  trap 'exit 130' INT TERM

  # A cgroup of its own first: otherwise nspawn makes payload/ and
  # supervisor/ at the root of the hierarchy, shared by parallel runs, and
  # leaves them behind.
  for base in $(ct_cgroup_bases); do
    mkdir "$base/$CT_NAME" || return 1
    CT_CGROUPS+=("$base/$CT_NAME")
  done

  CT_CGROUP_PROCS="${CT_CGROUPS[*]}" setsid bash -c '
      for c in $CT_CGROUP_PROCS; do echo $$ >"$c/cgroup.procs" || exit 1; done
      exec systemd-nspawn -q -D "$0" -M "$1" --register=no --keep-unit \
        --private-network --volatile=overlay --link-journal=no \
        -b systemd.firstboot=off' "$root" "$CT_NAME" \
    </dev/null >"$CT_WORK/console.log" 2>&1 &
  CT_NSPAWN=$!

  # PID 1 of the container: the nspawn child that is pid 1 in its namespace.
  deadline=$((SECONDS + 20))
  while [ -z "$CT_LEADER" ]; do
    for pid in $(cat /proc/$CT_NSPAWN/task/*/children 2>/dev/null); do
      if [ "$(awk '/^NSpid:/ { print $NF }' /proc/$pid/status 2>/dev/null)" = 1 ]; then
        CT_LEADER=$pid
      fi
    done
    [ -n "$CT_LEADER" ] && break
    if ! kill -0 $CT_NSPAWN 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "the container did not start:"; cat "$CT_WORK/console.log"
      return 1
    fi
    sleep 0.05
  done

  deadline=$((SECONDS + 60))
  while :; do
    state=$(ct_exec systemctl is-system-running 2>/dev/null)
    case "$state" in
      running) break ;;
      degraded) ct_exec systemctl --failed --no-legend; break ;;
    esac
    if [ $SECONDS -ge $deadline ]; then
      echo "the container did not finish booting ($state):"; cat "$CT_WORK/console.log"
      return 1
    fi
    sleep 0.1
  done
}

ct_teardown() {
  local deadline cg i
  if [ -n "$CT_NSPAWN" ]; then
    # nspawn turns SIGTERM into a clean poweroff of the container.
    kill -TERM $CT_NSPAWN 2>/dev/null
    deadline=$((SECONDS + 20))
    while kill -0 $CT_NSPAWN 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    if kill -0 $CT_NSPAWN 2>/dev/null; then
      echo "the container did not power off in time; killing it"
      # Killing PID 1 ends the whole pid namespace.
      [ -n "$CT_LEADER" ] && kill -KILL $CT_LEADER 2>/dev/null
      sleep 0.5
      kill -KILL $CT_NSPAWN 2>/dev/null
    fi
    wait $CT_NSPAWN 2>/dev/null
    CT_NSPAWN=""
  fi
  for cg in "${CT_CGROUPS[@]}"; do
    for i in $(seq 50); do
      [ -d "$cg" ] || break
      find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
      [ -d "$cg" ] && sleep 0.1
    done
  done
  CT_CGROUPS=()
  [ -n "$CT_WORK" ] && rm -rf "$CT_WORK"
  CT_WORK=""
}

ct_run() {
  local name=$1 root=$2 base rc cgroups=()
  shift 2
  for base in $(ct_cgroup_bases); do
    mkdir "$base/$name" || return 1
    cgroups+=("$base/$name")
  done
  CT_CGROUP_PROCS="${cgroups[*]}" timeout 300 setsid bash -c '
      for c in $CT_CGROUP_PROCS; do echo $$ >"$c/cgroup.procs" || exit 1; done
      root=$1 name=$2
      shift 2
      exec systemd-nspawn -q -D "$root" -M "$name" --register=no --keep-unit \
        --volatile=$([ -n "${CT_RUN_WRITABLE:-}" ] && echo no || echo overlay) \
        --link-journal=no --pipe -E PATH=/usr/bin:/usr/sbin:/bin:/sbin \
        -E LANG=C.UTF-8 -E DEBIAN_FRONTEND=noninteractive "$@"' _ "$root" "$name" "$@" </dev/null \
    2> >(grep -v "Attempted to remove disk file system" >&2)
  rc=$?
  for base in "${cgroups[@]}"; do
    find "$base" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
  return $rc
}

# What a container of that name could have left: cgroups, mounts and
# processes. Prints nothing when the host is clean.
ct_leftovers() {
  local name=$1 base pid
  for base in $(ct_cgroup_bases); do
    [ -e "$base/$name" ] && echo "cgroup $base/$name"
  done
  grep -F "$name" /proc/self/mountinfo | sed 's/^/mount /'
  for pid in /proc/[0-9]*; do
    grep -qsF "/$name" "$pid/cgroup" && echo "process ${pid#/proc/}: $(tr '\0' ' ' <"$pid/cmdline")"
  done
  return 0
}
