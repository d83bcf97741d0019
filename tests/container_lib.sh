# Helpers of the container tests (sourced): what the host's /proc tells of
# the processes in a container started by podman.

source "$(dirname "${BASH_SOURCE[0]}")/test_lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/args_of.sh"
source "$(dirname "${BASH_SOURCE[0]}")/busy_share.sh"

ppid() { awk '/^PPid/ {print $2}' "/proc/$1/status" 2>/dev/null; }
init_pid() { podman inspect --format '{{.State.Pid}}' "$1" 2>/dev/null; }
allowed() { awk '/^Cpus_allowed_list/ {print $2}' "/proc/$1/status" 2>/dev/null; }
descendants() { local pid; for pid in $(children "$1"); do echo "$pid"; descendants "$pid"; done; }
# The container's workers: its processes started as "Heatspindle core I" by a
# launcher (tini's child, or heatspindle-soak's).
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
# Waits, at most SECONDS, until the soak in container NAME has said that it
# watches its workers (its first line); a worker killed before that is a load
# that could not run, not one that fell short.
wait_soaking() {
  for _ in $(seq $(($2 * 10))); do
    grep -q '^heatspindle-soak: soaking ' <<<"$(podman logs "$1" 2>&1)" && return 0
    sleep 0.1
  done
  return 1
}
# What PID did over SECONDS: "RAN BUSY", the share of the wall time it ran,
# and that plus the time it waited on a run queue (for a CPU, or for its
# quota's next period), net of its CPU's steal (see busy_share.sh). A
# spinning worker is busy about 1, also on a machine whose CPUs are all busy
# or whose host takes some of them away: lower bounds are checked on BUSY, a
# quota's upper bound on RAN.
shares() {
  local before
  before=$(busy_sample "$1"); sleep "$2"
  busy_shares "$before" "$(busy_sample "$1")"
}
busy() { local b; read -r _ b <<<"$(shares "$1" "$2")"; echo "$b"; }
between() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN {exit !(v >= lo && v <= hi)}'; }
gone() { for pid in "$@"; do [ -e "/proc/$pid" ] && return 1; done; return 0; }
