# Helpers of the container tests (sourced): what the host's /proc tells of
# the processes in a container started by podman.

source "$(dirname "${BASH_SOURCE[0]}")/args_of.sh"

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

ppid() { awk '/^PPid/ {print $2}' "/proc/$1/status" 2>/dev/null; }
init_pid() { podman inspect --format '{{.State.Pid}}' "$1" 2>/dev/null; }
children() { local list; list=$(cat "/proc/$1/task/$1/children" 2>/dev/null); echo $list; }
allowed() { awk '/^Cpus_allowed_list/ {print $2}' "/proc/$1/status" 2>/dev/null; }
cpu_ns() { awk '{print $1, $2}' "/proc/$1/schedstat" 2>/dev/null || echo 0 0; }
descendants() { local pid; for pid in $(children "$1"); do echo "$pid"; descendants "$pid"; done; }
# The container's workers: its processes started as "Heatspindle core I" by a
# launcher (tini's child, or the soak timer's).
workers() {
  local init pid args list=()
  init=$(init_pid "$1") || return
  for pid in $(descendants "$init"); do
    args=$(args_of "$pid") || continue
    [[ $args == "Heatspindle core "* ]] && [ "$(ppid "$pid")" != "$init" ] && list+=("$pid")
  done
  echo "${list[@]}"
}
# Waits until the container has N workers, each pinned to one CPU; prints them.
wait_workers() {
  local n=$1 count=$2 list pid pinned
  for _ in $(seq 200); do
    list=$(workers "$n")
    pinned=0
    for pid in $list; do [[ "$(allowed "$pid")" =~ ^[0-9]+$ ]] && pinned=$((pinned + 1)); done
    if [ "$pinned" -ge "$count" ]; then echo $list; return 0; fi
    sleep 0.05
  done
  echo $list
  return 1
}
# What PID did over SECONDS, as shares of the wall time: "RAN RUNNABLE", the
# time it ran, and that plus the time it waited on a run queue (for a CPU,
# or for its quota's next period). A spinning worker is runnable all the time,
# also on a machine whose CPUs are all busy: lower bounds are checked on
# RUNNABLE, a quota's upper bound on RAN.
shares() {
  local before after
  before=$(cpu_ns "$1"); sleep "$2"; after=$(cpu_ns "$1")
  awk -v a="$after" -v b="$before" -v s="$2" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    printf "%.3f %.3f", (x[1] - y[1]) / 1e9 / s, (x[1] + x[2] - y[1] - y[2]) / 1e9 / s }'
}
runnable() { local ran r; read -r ran r <<<"$(shares "$1" "$2")"; echo "$r"; }
at_least() { awk -v v="$1" -v m="$2" 'BEGIN {exit !(v >= m)}'; }
between() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN {exit !(v >= lo && v <= hi)}'; }
gone() { for pid in "$@"; do [ -e "/proc/$pid" ] && return 1; done; return 0; }
