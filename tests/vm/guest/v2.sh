# Debian's kernel under systemd with a pure cgroup v2: the end-to-end suite,
# then the program in services and slices whose cpusets and quotas systemd
# writes into the v2 files, then the random source on the system-call path.
source "$(dirname "$0")/lib.sh"
echo "kernel $(uname -r), $(nproc) CPUs, $(stat -fc %T /sys/fs/cgroup) on /sys/fs/cgroup"
check "pure cgroup v2" "$(stat -fc %T /sys/fs/cgroup)" cgroup2fs

cd /tmp || exit 1
# Load.* starts 256 workers against a 30 s bound, which an emulated machine on
# a busy host can miss; the host's run of the suite has it.
for suite in heatspindle_unit_tests heatspindle_e2e_tests; do
  started=$SECONDS
  "$tests/$suite" --gtest_brief=1 --gtest_filter=-Load.* >"$suite.log" 2>&1
  status=$?
  grep -E '^\[  (FAILED|PASSED|SKIPPED) ' "$suite.log" | grep -v 'listed below'
  check "$suite ($((SECONDS - started)) s)" "$status" 0
  [ "$status" -eq 0 ] || tail -n 40 "$suite.log"
done

# outer slice | inner slice | service | arguments | CPUs of the workers, or status and output
# The service runs in hsN-inner.slice, a child of hsN.slice; the slices'
# settings (blank-separated) are written as unit files.
cases="
| | AllowedCPUs=4-5 | count all | 4 5
| | AllowedCPUs=4-5 | core 1 | 5
| | AllowedCPUs=4-5 | core 2 | 254 No valid core, exit.
| | AllowedCPUs=4-5 | cores 0 0 1 | 4 4 5
| | CPUQuota=150% | count all | 0 1
| | AllowedCPUs=1-6 CPUQuota=300% | count all | 1 2 3
| | AllowedCPUs=0,2,4,6 | cores 3 | 6
AllowedCPUs=2-3 | | | count all | 2 3
AllowedCPUs=2-3 | | | count 3 | 2 3
CPUQuota=250% | | | count all | 0 1 2
AllowedCPUs=2-7 | AllowedCPUs=6-7 | | cores 1 0 | 6 7
AllowedCPUs=2-7 CPUQuota=400% | CPUQuota=200% | AllowedCPUs=3-7 | count all | 3 4
"
slice() {  # slice NAME SETTINGS...
  local name=$1
  shift
  { echo "[Slice]"; printf '%s\n' "$@"; } >"/run/systemd/system/$name.slice"
}
i=0
while IFS='|' read -r outer inner service words want; do
  [ -n "$words" ] || continue
  i=$((i + 1))
  want=$(echo $want) words=$(echo $words)
  name="[$outer|$inner|$service] $words"
  slice "hs$i" $outer
  slice "hs$i-inner" $inner
  systemctl daemon-reload
  options=(--slice="hs$i-inner.slice")
  for setting in $service; do options+=(-p "$setting"); done
  if [[ "$want" =~ ^[0-9]+\ [A-Z] ]]; then
    check "$name" "$(finished "${options[@]}" -- $words)" "$want"
    continue
  fi
  main=$(start "hs-$i" "${options[@]}" -- $words) || { fail "$name: no service"; continue; }
  if [[ "$words" == core\ * ]]; then
    wait_pinned "$main"
    pids=$main
  else
    wait_workers "$main" "$(wc -w <<<"$want")" >/dev/null
    sleep 1  # time for one more start, were there one
    pids=$(children "$main")
  fi
  v2_files "$(cgroup_of "$main")"
  figures=$(busy $(set -- $pids; echo "$1") 1)
  check "$name (first worker busy $figures)" "$(cpus_of $pids)" "$want"
  at_least "${figures% *}" 0.5 || fail "$name: the first worker is busy ${figures% *}"
  systemctl stop "hs-$i"
done <<<"$cases"

# Kernel 6.1 has no getrandom in its vDSO: every pass's random request is a
# system call, which shows as the kernel's share of the worker's time.
main=$(start hs-random -- core 7)
wait_pinned "$main"
sleep 1
figures=$(busy "$main" 3)
echo "random source: worker on CPU $(allowed "$main"), busy and kernel share over 3 s: $figures"
at_least "${figures% *}" 0.9 || fail "random source: busy ${figures% *}"
at_least "${figures#* }" 0.1 || fail "random source: kernel share ${figures#* } (the system-call path shows as kernel time)"
systemctl stop hs-random
