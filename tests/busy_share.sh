# How busy a process is, net of steal (sourced): its time running and waiting
# on a run queue (/proc/PID/schedstat) over the wall time less what the
# hypervisor took from the CPU it is pinned to (that CPU's steal column in
# /proc/stat). A process that waits for nothing but its CPU is busy about 1,
# however loaded the machine and however much its host takes away.

# busy_sample PID...: one line a process, "RAN WAIT STEAL CLOCK" in ns: its
# time running, its time waiting on a run queue, the steal so far of the one
# CPU it is pinned to (0 when it is not pinned to one), and the clock.
busy_sample() {
  local pid cpu steal times hz
  hz=$(getconf CLK_TCK)
  for pid; do
    cpu=$(awk '/^Cpus_allowed_list/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    steal=0
    [[ $cpu =~ ^[0-9]+$ ]] && steal=$(awk -v c="cpu$cpu" -v hz="$hz" '$1 == c {printf "%.0f", $9 * 1e9 / hz}' /proc/stat)
    times=$(awk '{print $1, $2}' "/proc/$pid/schedstat" 2>/dev/null)
    echo "${times:-0 0} ${steal:-0} $(date +%s%N)"
  done
}
# busy_shares BEFORE AFTER: from two busy_sample readings of the same
# processes, one line a process, "RAN BUSY": the share of the wall time it
# ran, and its running and run-queue time over the wall time less its CPU's
# steal. BUSY is -1, said on stderr, when the steal left less than a quarter
# of the window, or under 0.1 s: too little to judge by.
busy_shares() {
  paste -d' ' <(echo "$1") <(echo "$2") | awk '{
    wall = $8 - $4; net = wall - ($7 - $3); busy = -1
    if (net >= wall / 4 && net >= 1e8) busy = ($5 + $6 - $1 - $2) / net
    else printf "busy share: the host stole %.3f s of %.3f s, too little left to judge by\n", ($7 - $3) / 1e9, wall / 1e9 > "/dev/stderr"
    printf "%.3f %.3f\n", ($5 - $1) / wall, busy }'
}
