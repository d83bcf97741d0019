#!/usr/bin/env bash
# Runs COMMAND with a CPU weight that holds its CPUs on a machine that is
# doing other work: in a cpu cgroup of its own at the root of the hierarchy
# (cgroup v1's cpu, else v2 with its cpu controller) of the highest weight
# (v1 cpu.shares 262144, v2 cpu.weight 10000). Every process COMMAND starts
# is in it unless moved out, and unweighted work in the root cgroup or in
# other cgroups of the default weight then takes little of its CPUs: a
# test's checks of how busy its loads are judge the loads, not that other
# work. (A cgroup's weight is shared among the CPUs its processes keep busy:
# a load of N CPUs has 1/N of it on each.)
#
# With --pods, the cgroup is also the parent of what podman starts (its
# cgroupfs manager's libpod_parent, bind-mounted over by the cgroup in a mount
# namespace of COMMAND's own): the containers and pods of COMMAND's podman
# commands run under its weight, beside COMMAND itself (in a cgroup of its
# own there, "runner"), which must then run each of those commands.
#
# COMMAND becomes this very process (its signals, its status, its descriptors
# are its own). The cgroup is removed on every way out: a guardian waits for
# COMMAND to end, however it ends, then moves what is left in the cgroup (a
# server that outlives a test, such as wineserver) back to where this script
# started, never killing it, and removes the cgroup. Where no cgroup can be
# made, as root or under CI this fails with the reason; otherwise COMMAND
# runs without a weight of its own, and that is said.
#   tests/weighted.sh [--pods] [--] COMMAND [ARGUMENT...]
set -uo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
say() { echo "weighted.sh: $*" >&2; }

# Processes in cgroup FOLDER and below.
members() { find "$1" -name cgroup.procs -exec cat {} + 2>/dev/null; }
# clean FOLDER ORIGIN: moves what is left in FOLDER back to ORIGIN, then
# removes FOLDER and the cgroups below it.
clean() {
  local folder=$1 origin=$2 pid left=
  for pid in $(members "$folder"); do
    echo "$pid" >"$origin/cgroup.procs" 2>/dev/null && left+=" $pid"
  done
  [ -z "$left" ] || say "moved what outlived the command out of $folder:$left"
  for _ in $(seq 100); do
    find "$folder" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -d "$folder" ] || return 0
    sleep 0.05
  done
  say "could not remove $folder: $(members "$folder" | paste -sd' ')"
  return 1
}
if [ "${1:-}" = --guard ]; then
  # The guardian: once COMMAND (process $2) has gone, so does the cgroup.
  tail -s 0.1 --pid="$2" -f /dev/null
  clean "$3" "$4"
  exit
fi

pods=
[ "${1:-}" != --pods ] || { pods=yes; shift; }
[ "${1:-}" != -- ] || shift
[ $# -gt 0 ] || { say "usage: weighted.sh [--pods] [--] COMMAND [ARGUMENT...]"; exit 2; }
# Inside a command that this script already runs the same way: nothing to add.
if [ -n "$pods" ] && [ -n "${HEATSPINDLE_WEIGHTED_PODS:-}" ]; then exec "$@"; fi
if [ -z "$pods" ] && [ -n "${HEATSPINDLE_WEIGHTED:-}" ]; then exec "$@"; fi

# The hierarchy: cgroup v1's cpu, else v2 with its cpu controller.
mount_of() { # TYPE [OPTION]: the mount point of the first such hierarchy
  awk -v type="$1" -v option="$2" '{
    for (i = 1; $i != "-"; i++) {}
    if ($(i + 1) == type && (option == "" || index("," $(i + 3) ",", "," option ","))) { print $5; exit }
  }' /proc/self/mountinfo
}
why= version= point=
point=$(mount_of cgroup cpu)
if [ -n "$point" ]; then
  version=1
else
  point=$(mount_of cgroup2)
  if [ -z "$point" ]; then
    why="no cgroup hierarchy with the cpu controller is mounted"
  elif ! grep -qw cpu "$point/cgroup.controllers" 2>/dev/null; then
    why="cgroup v2 at $point offers no cpu controller"
  else
    version=2
    grep -qw cpu "$point/cgroup.subtree_control" 2>/dev/null || echo +cpu >"$point/cgroup.subtree_control" 2>/dev/null
  fi
fi
# This script's own cgroup there, where what outlives COMMAND goes back to.
if [ "$version" = 1 ]; then
  own=$(awk -F: '("," $2 ",") ~ /,cpu,/ {print $3; exit}' /proc/self/cgroup)
else
  own=$(awk -F: '$1 == "0" {print $3; exit}' /proc/self/cgroup)
fi
origin=$point${own%/}
folder=
if [ -n "$version" ]; then
  folder=$point/heatspindle-weighted-$$-$RANDOM$RANDOM
  if [ "$version" = 1 ]; then weight="cpu.shares 262144"; else weight="cpu.weight 10000"; fi
  if ! mkdir "$folder" 2>/dev/null; then
    why="cannot make a cgroup in $point (as $(id -un))"
    folder=
  elif ! echo "${weight#* }" >"$folder/${weight% *}" 2>/dev/null; then
    why="cannot set ${weight% *} of $folder"
    rmdir "$folder"
    folder=
  fi
fi
podman_parent=
if [ -n "$folder" ] && [ -n "$pods" ]; then
  if ! manager=$(podman info --format '{{.Host.CgroupManager}}' 2>&1); then
    why="podman cannot run here: $(tail -n 1 <<<"$manager")"
  elif [ "$manager" != cgroupfs ]; then
    why="podman's cgroup manager is '$manager', not cgroupfs (containers.conf): its containers' parent is no folder here"
  else
    podman_parent=$point/libpod_parent
    mkdir -p "$podman_parent" 2>/dev/null
    if [ "$version" = 2 ]; then
      # The controllers that podman's containers use, for the cgroups it makes below.
      for controller in $(cat "$folder/cgroup.controllers"); do
        echo "+$controller" >"$folder/cgroup.subtree_control" 2>/dev/null
      done
    fi
    command -v unshare >/dev/null || why="no unshare (util-linux) to give podman a parent of its own"
  fi
  if [ -n "$why" ]; then rmdir "$folder"; folder=; fi
fi
if [ -z "$folder" ]; then
  if [ "$(id -u)" = 0 ] || [ -n "${CI:-}" ]; then
    say "FAIL: $why: no cgroup of the highest CPU weight for: $*"
    exit 1
  fi
  say "NOT WEIGHTED: $why: $* runs with no CPU weight of its own; what it judges of how busy its loads are holds only on a machine that does nothing else"
  if [ -n "$pods" ]; then export HEATSPINDLE_WEIGHTED_PODS=none; else export HEATSPINDLE_WEIGHTED=none; fi
  exec "$@"
fi

# The guardian, in a session of its own, outside whatever ends COMMAND's processes.
setsid -f "$BASH" "$self" --guard "$$" "$folder" "$origin" </dev/null >/dev/null
if [ -n "$pods" ]; then
  export HEATSPINDLE_WEIGHTED_PODS=$folder
  exec unshare --mount --propagation private -- "$BASH" -c \
    'mkdir "$1/runner" && echo "$$" >"$1/runner/cgroup.procs" && mount --bind "$1" "$2" && shift 2 && exec "$@"' \
    _ "$folder" "$podman_parent" "$@"
fi
echo "$$" >"$folder/cgroup.procs" || exit 1
export HEATSPINDLE_WEIGHTED=$folder
exec "$@"
