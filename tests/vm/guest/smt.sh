# SMT siblings, SMT switched off, and a CPU taken offline: processors are the
# online CPUs, ascending, and count all loads each of them exactly once.
source "$(dirname "$0")/lib.sh"
cpu=/sys/devices/system/cpu
cpus=$(nproc)
echo "kernel $(uname -r), $cpus CPUs, $(grep -m1 'model name' /proc/cpuinfo)"
siblings=$(for c in $(seq 0 $((cpus - 1))); do cat "$cpu/cpu$c/topology/thread_siblings_list"; done | sort -u -V)
echo "sibling threads: $(echo $siblings), packages: $(cat $cpu/cpu*/topology/physical_package_id | sort -u | paste -sd' ' -)"
# QEMU lists a core's threads one after the other, and Linux numbers CPUs in
# that order: CPU 2k and 2k+1 are the two threads of core k.
check "sibling threads" "$(echo $siblings)" "$(for c in $(seq 0 2 $((cpus - 1))); do printf '%s-%s ' $c $((c + 1)); done | sed 's/ $//')"
check "SMT control" "$(cat $cpu/smt/control)" on

# Runs the table on stdin: arguments | CPUs of the workers, or status and output.
cases() {
  local words want main pids i=0
  while IFS='|' read -r options words want; do
    [ -n "$words" ] || continue
    i=$((i + 1))
    words=$(echo $words) want=$(echo $want) options=$(echo $options)
    local opts=()
    for setting in $options; do opts+=(-p "$setting"); done
    local name="online $(cat $cpu/online):${options:+ $options:} $words"
    if [[ "$want" =~ ^[0-9]+\ [A-Z] ]]; then
      check "$name" "$(finished "${opts[@]}" -- $words)" "$want"
      continue
    fi
    main=$(start "hs-$1-$i" "${opts[@]}" -- $words) || { fail "$name: no service"; continue; }
    if [[ "$words" == core\ * ]]; then
      wait_pinned "$main"
      pids=$main
    else
      wait_workers "$main" "$(wc -w <<<"$want")" >/dev/null
      sleep 1  # time for one more start, were there one
      pids=$(children "$main")
    fi
    check "$name" "$(cpus_of $pids)" "$want"
    systemctl stop "hs-$1-$i"
  done
}

all=$(seq -s' ' 0 $((cpus - 1)))
cases smt <<EOT
| count all | $all
EOT

echo off >$cpu/smt/control
even=$(seq -s' ' 0 2 $((cpus - 1)))
check "SMT off: online CPUs" "$(cat $cpu/online)" "$(tr ' ' , <<<"$even")"
cases nosmt <<EOT
| count all | $even
| cores 3 | $((cpus - 2))
| core $((cpus / 2)) | 254 No valid core, exit.
AllowedCPUs=1-4 | count all | 2 4
EOT

echo 0 >$cpu/cpu2/online
left=$(sed 's/^0 2 /0 /' <<<"$even")
check "CPU 2 offline: online CPUs" "$(cat $cpu/online)" "$(tr ' ' , <<<"$left")"
cases offline <<EOT
| count all | $left
| core 1 | 4
| core $((cpus / 2 - 1)) | 254 No valid core, exit.
AllowedCPUs=2-$((cpus - 1)) | count all | ${left#0 }
AllowedCPUs=2-4 | cores 0 0 | 4 4
EOT
