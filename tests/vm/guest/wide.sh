# More CPUs than a 64-bit mask holds: every index names its CPU, the first
# index past the last is refused, and the launcher's cost for that many workers.
source "$(dirname "$0")/lib.sh"
cpus=$(nproc)
echo "kernel $(uname -r), $cpus CPUs online: $(cat /sys/devices/system/cpu/online)"
[ "$cpus" -gt 64 ] || fail "this shape has $cpus CPUs, not more than 64"
last=$((cpus - 1))

# count all: one worker per CPU, each CPU once; the launcher's memory, and the
# time from its start until every worker is pinned.
started=$(date +%s%N)
main=$(start hs-all -- count all)
list=$(wait_workers "$main" "$cpus") || fail "count all: not every worker came up pinned"
pinned=$(date +%s%N)
sleep 1
list=$(children "$main")
check "count all: the CPUs of its $(wc -w <<<"$list") workers" "$(cpus_of $list)" "$(seq -s' ' 0 "$last")"
echo "count all: $cpus workers pinned $(((pinned - started) / 1000000)) ms after the start;" \
  "launcher $(awk '/^VmRSS|^VmHWM/ {printf "%s %s kB  ", $1, $2}' "/proc/$main/status")"
figures=$(busy "$(set -- $list; echo "${!#}")" 2)
echo "count all: last worker busy and kernel share over 2 s: $figures (vCPUs share the host's CPUs)"
systemctl stop hs-all

# The soak's own CPU at a 1 s interval: its run time over 20 s, as a share of
# one CPU, with a worker on every CPU and with one worker. A measurement, not
# a check: under TCG each of its instructions is emulated, as the workers' are.
soak_cost() { # UNIT MODE...
  local unit=$1 pid first last t0 t1
  shift
  pid=$(exe=${exe%/*}/heatspindle-soak start "$unit" -- --interval 1s 60s "$@") || return 1
  sleep 10
  read -r first _ <"/proc/$pid/schedstat" && t0=$(date +%s%N)
  sleep 20
  read -r last _ <"/proc/$pid/schedstat" && t1=$(date +%s%N)
  systemctl stop "$unit"
  awk -v ran="$((last - first))" -v wall="$((t1 - t0))" 'BEGIN {printf "%.3f %% of one CPU", 100 * ran / wall}'
}
echo "soak's own cost, count all ($cpus workers): $(soak_cost hs-soak-all count all)"
echo "soak's own cost, cores 0 (1 worker): $(soak_cost hs-soak-one cores 0)"

# arguments | CPUs of the workers, or status and output
while IFS='|' read -r words want; do
  [ -n "$words" ] || continue
  words=$(echo $words) want=$(echo $want)
  if [[ "$want" =~ ^[0-9]+\ [A-Z] ]]; then
    check "$words" "$(finished -- $words)" "$want"
    continue
  fi
  main=$(start hs-case -- $words) || { fail "$words: no service"; continue; }
  if [[ "$words" == core\ * ]]; then
    wait_pinned "$main"
    pids=$main
  else
    wait_workers "$main" "$(wc -w <<<"$want")" >/dev/null
    pids=$(children "$main")
  fi
  check "$words" "$(cpus_of $pids)" "$want"
  systemctl stop hs-case
done <<EOT
core 70 | 70
core 63 | 63
core 64 | 64
cores 64 65 | 64 65
cores 65 0 71 | 0 65 71
core $cpus | 254 No valid core, exit.
EOT

# A cpuset above CPU 64: indices number its CPUs.
main=$(start hs-set -p AllowedCPUs=60-71 -- cores 5 11 0)
wait_workers "$main" 3 >/dev/null
check "AllowedCPUs=60-71: cores 5 11 0" "$(cpus_of $(children "$main"))" "60 65 71"
systemctl stop hs-set
check "AllowedCPUs=60-71: core 12" "$(finished -p AllowedCPUs=60-71 -- core 12)" "254 No valid core, exit."
