#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing, as one of two sets:
#
#   scripts/setup.sh          the build/run set: building and running the
#                             library, its tools, the reference services,
#                             the examples and the demo (scripts/main.sh)
#   scripts/setup.sh test     the build/run set and the test set: test
#                             peers and tools (scripts/test.sh)
#   scripts/setup.sh --list [build|test]
#                             print the set's packages, install nothing
#
# The build/run set never holds a time daemon or a test tool: the main job
# must not change a developer's machine beyond what building and running
# need. A new package goes into the group that needs it, with a reason when
# the group's title does not give one.
set -euo pipefail

build_run=(
  # compilers and build tools
  meson ninja-build pkg-config g++
  # what the library, its tools and the reference services build against
  libglib2.0-dev libgstreamer1.0-dev libjansson-dev libsystemd-dev
  # the GStreamer elements the reference sender and receiver run
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-alsa
  # the demo: ALSA's pulse plugin on a private sound server with null sinks
  # stands in for the sound cards, gst-launch-1.0 plays and records, python3
  # drives it, ip gives it a network namespace
  pulseaudio pulseaudio-utils libasound2-plugins gstreamer1.0-tools python3 iproute2
)

test_set=(
  # test frameworks, benchmarks, the test command's own scripts
  libgtest-dev libbenchmark-dev python3 git
  # GStreamer's app and RTP libraries, which the SRTP tests build against
  libgstreamer-plugins-base1.0-dev
  # fuzzing: clang with libFuzzer
  clang libclang-rt-14-dev
  # GStreamer elements and tools the tests run
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-tools
  # real peers: time daemons and clocks (chrony replaces systemd-timesyncd)
  chrony linuxptp
  # process and system tools the tests drive
  iproute2 procps util-linux strace valgrind
  # a real systemd as PID 1 of a container, and unit analysis
  systemd systemd-container debootstrap
  # Debian packages: building and checking them
  build-essential dpkg-dev debhelper lintian
  # the API reference
  doxygen
  # the tools administrators replace settings files with (git is above)
  rsync vim nano
  # network faults between the example services' test namespaces: loss
  # (nftables), delay and jitter (a VDE hub and wirefilter)
  nftables vde2
)

list=0
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
case "${1:-build}" in
  build) packages=("${build_run[@]}") ;;
  test) packages=("${build_run[@]}" "${test_set[@]}") ;;
  *) echo "usage: $0 [--list] [build|test]" >&2; exit 2 ;;
esac
if [ $list = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get -o DPkg::Lock::Timeout=600 update -q
# Without recommends: systemd-container would bring libnss-mymachines,
# which edits /etc/nsswitch.conf.
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q \
  --no-install-recommends "${missing[@]}"
