# Helpers of the guest scripts (sourced): checks, and what /proc and systemd
# tell of the program's processes. Every unit started here is named hs-*, and
# all of them are stopped when the script ends.
exe=$HEATSPINDLE_BUILD/build/native/Heatspindle
tests=$HEATSPINDLE_BUILD/build/native/tests
failures=0
units=()

source "$HEATSPINDLE_BUILD/tests/test_lib.sh"
# check NAME GOT WANT
check() { if [ "$2" = "$3" ]; then pass "$1: $2"; else fail "$1: got '$2', want '$3'"; fi; }
finish() {
  local unit
  for unit in "${units[@]}"; do systemctl stop "$unit" 2>/dev/null; systemctl reset-failed "$unit" 2>/dev/null; done
  echo "failures: $failures"
  [ "$failures" -eq 0 ] || exit 1
}
trap finish EXIT
echo "guest: systemd ran this $(cut -d' ' -f1 /proc/uptime) s after the kernel started"
# Both programs must find every library they load here: a run-time package
# missing from the guest fails each script, not just the checks that use it.
for program in "$exe" "${exe%/*}/heatspindle-soak"; do
  missing=$(ldd "$program" 2>&1 | grep 'not found' | awk '{print $1}' | paste -sd' ' -)
  [ -z "$missing" ] || fail "${program##*/} cannot load here: $missing not found (tests/vm/guest-packages.txt)"
done

# The CPUs that the given processes may run on, one line each (few processes
# run, however many are read: under TCG every start of a tool is slow).
affinities() {
  [ $# -gt 0 ] || return 0
  (cd /proc && grep -hs '^Cpus_allowed_list:' "${@/%//status}") | cut -f2
}
allowed() { affinities "$1"; }
# The CPUs of the given processes, ascending, one blank between.
cpus_of() { affinities "$@" | sort -n | paste -sd' ' -; }
# Waits until PID has COUNT children, each pinned to one CPU; prints them.
wait_workers() {
  local pid=$1 count=$2 list pinned=0 end=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$end" ]; do
    list=$(children "$pid")
    pinned=$(affinities $list | grep -cx '[0-9]*')
    [ "$pinned" -ge "$count" ] && break
    sleep 0.2
  done
  echo $list
  [ "$pinned" -ge "$count" ]
}
# Waits until PID itself is pinned to one CPU.
wait_pinned() {
  local end=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$end" ]; do [[ "$(allowed "$1")" =~ ^[0-9]+$ ]] && return 0; sleep 0.2; done
  return 1
}
source "$HEATSPINDLE_BUILD/tests/busy_share.sh"
# Clock ticks (user, system) of PID.
ticks() { awk '{print $14, $15}' "/proc/$1/stat" 2>/dev/null; }
# busy PID SECONDS: how busy it was, net of steal (busy_share.sh), and the
# kernel's share of its CPU time.
busy() {
  local u0 s0 u1 s1 before share
  before=$(busy_sample "$1")
  read -r u0 s0 < <(ticks "$1"); sleep "$2"; read -r u1 s1 < <(ticks "$1")
  read -r _ share < <(busy_shares "$before" "$(busy_sample "$1")")
  awk -v u="$((u1 - u0))" -v s="$((s1 - s0))" -v b="$share" \
    'BEGIN {printf "%.2f %.2f", b, (u + s > 0 ? s / (u + s) : 0)}'
}

# start UNIT [systemd-run options...] -- ARGS...: the program as a service;
# prints its main process.
start() {
  local unit=$1 options=()
  shift
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  units+=("$unit")
  systemd-run --quiet --unit="$unit" "${options[@]}" "$exe" "$@" || return 1
  for _ in $(seq 100); do
    local pid
    pid=$(systemctl show -p MainPID --value "$unit")
    [ "${pid:-0}" -gt 0 ] && { echo "$pid"; return 0; }
    systemctl is-active --quiet "$unit" || break
    sleep 0.1
  done
  echo "  $unit ended: $(systemctl show -p ExecMainStatus "$unit"), $(journalctl -q -o cat -u "$unit" | tail -n 2 | paste -sd' ' -)"
  return 1
}
# finished [systemd-run options...] -- ARGS...: runs the program to its end in
# a service; prints its status and output on one line.
finished() {
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  local out status
  out=$(systemd-run --quiet --wait --pipe "${options[@]}" "$exe" "$@" 2>&1)
  status=$?
  echo "$status $out"
}
cgroup_of() { echo "/sys/fs/cgroup$(cut -d: -f3 "/proc/$1/cgroup")"; }
# The cpuset and quota files of a v2 cgroup and of each group above it.
v2_files() {
  local group=$1 line
  while [ "$group" != /sys/fs/cgroup ]; do
    line=
    [ -s "$group/cpuset.cpus" ] && line+=" cpuset.cpus $(cat "$group/cpuset.cpus")"
    [ -e "$group/cpuset.cpus.effective" ] && line+=" cpuset.cpus.effective $(cat "$group/cpuset.cpus.effective")"
    [ -e "$group/cpu.max" ] && line+=" cpu.max $(cat "$group/cpu.max")"
    [ -n "$line" ] && echo "  ${group#/sys/fs/cgroup/}:$line"
    group=${group%/*}
  done
}
