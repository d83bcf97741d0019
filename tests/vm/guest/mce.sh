# Four vCPUs. On this script's word the host puts a machine-check error into
# one vCPU's bank through QEMU's monitor (host-mce.sh: `mce CPU BANK STATUS
# MCG_STATUS ADDR MISC`), and the guest kernel, polling its banks every
# second, logs it (QEMU's TCG has no CMCI: polled errors only). The soak
# ties each record to the CPU that logged it: a core's error fails that CPU
# alone, a memory controller's none (it is the node's), and one logged
# before the soak started is not counted. Every threshold that other work on
# the host could cross is out of reach: machine checks alone decide.
source "$(dirname "$0")/lib.sh"
soak=${exe%/*}/heatspindle-soak
out=/mnt/out  # the results share, which the host watches (host-mce.sh)
echo "kernel $(uname -r), $(nproc) CPUs, $(grep -m1 '^vendor_id' /proc/cpuinfo | tr -s '\t ' ' ')"
check "CPUs" "$(nproc)" 4
for interval in /sys/devices/system/machinecheck/machinecheck*/check_interval; do echo 1 >"$interval"; done
check "the kernel polls the banks every" "$(cat /sys/devices/system/machinecheck/machinecheck2/check_interval) s" "1 s"
loose=(--interval 1s --min-busy 0 --max-drop 100 --max-peer-gap 100)

# inject CPU BANK STATUS: asks the host for the error, and waits until it says it put it there.
requests=0
inject() {
  requests=$((requests + 1))
  echo "$requests $1 $2 $3 0 0 0" >>"$out/mce-request"
  local end=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$end" ]; do
    if grep -q "^$requests " "$out/mce-done" 2>/dev/null; then
      echo "  host: $(grep "^$requests " "$out/mce-done")"
      return 0
    fi
    sleep 0.2
  done
  fail "the host did not inject error $requests within 20 s"
  return 1
}
# The kernel log's machine-check records so far.
logged() { dmesg | grep -c '\[Hardware Error\]: CPU [0-9]*: Machine Check'; }
verdicts() {
  jq -r '[.cpus[] | "\(.cpu):\(.verdict):\([.rules | to_entries[] | select(.value.status == "failed") | .key] | join(","))"] | join(" ")' "$1"
}

# soak NAME AT CPU BANK STATUS WANT_STATUS WANT_VERDICTS [OPTION...] DURATION: a soak of
# every CPU with the error injected AT s after it announced its start (- none);
# its status and verdicts, and the lines it wrote on machine checks.
# The soak leaves no trace instance behind.
instances() { ls /sys/kernel/tracing/instances | paste -sd' ' -; }
soak() {
  local name=$1 at=$2 cpu=$3 bank=$4 mce=$5 want_status=$6 want=$7 pid status started
  shift 7
  local report=/tmp/$name.json log=/tmp/$name.out metrics=/tmp/$name.prom
  ${as_user:+setpriv --reuid=nobody --regid=nogroup --clear-groups} \
    "$soak" --report "$report" --metrics "$metrics" "${loose[@]}" "$@" count all >"$log" 2>&1 &
  pid=$!
  started=$SECONDS
  until grep -q '^heatspindle-soak: soaking' "$log" || ! kill -0 "$pid" 2>/dev/null ||
    [ $((SECONDS - started)) -ge 30 ]; do sleep 0.2; done
  started=$SECONDS
  if [ "$at" != - ]; then
    while kill -0 "$pid" 2>/dev/null && [ $((SECONDS - started)) -lt "$at" ]; do sleep 0.2; done
    inject "$cpu" "$bank" "$mce"
  fi
  while kill -0 "$pid" 2>/dev/null && [ $((SECONDS - started)) -lt 120 ]; do sleep 0.5; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$name: the soak still ran after 120 s"
    kill -TERM "$pid"
  fi
  wait "$pid"
  status=$?
  cp "$report" "$log" "$metrics" "$out/" 2>/dev/null
  local injected=", nothing injected"
  [ "$at" = - ] || injected=", mce $cpu $bank $mce at $at s"
  echo "$name: heatspindle-soak $* count all$injected, status $status:"
  grep -E '^(CPU [0-9]+ \(.*machine check|Node: |Not judged.*machine-check|Verdict)' "$log" | sed 's/^/  /'
  grep -E '^heatspindle_soak_(cpu|node)_machine_checks' "$metrics" 2>/dev/null | sed 's/^/  /'
  if [ ! -s "$report" ]; then
    fail "$name: the soak ended with $status and wrote no report: $(tail -n 3 "$log" | paste -sd' ' -)"
    return 1
  fi
  check "$name: trace instances left" "$(instances)" ""
  check "$name: status" "$status" "$want_status"
  check "$name: CPU:verdict:failed rules" "$(verdicts "$report")" "$want"
}
all_pass="0:PASS: 1:PASS: 2:PASS: 3:PASS:"

cd /tmp || exit 1
# A first short soak reads the programs in through the share.
"$soak" "${loose[@]}" 3s count all >/tmp/warm-up.out 2>&1
echo "warm-up soak: status $?: $(grep -m1 '^Verdict' /tmp/warm-up.out)"

# Before the start: logged (and so taken from the bank) before the soak began.
before=$(logged)
inject 2 1 0x9000000000000134
for _ in $(seq 50); do [ "$(logged)" -gt "$before" ] && break; sleep 0.2; done
check "before: the kernel logged the error before the soak" "$(logged)" "$((before + 1))"
soak before - - - - 0 "$all_pass" 10s
check "before: machine checks read" "$(jq '.machine_checks.records | length' /tmp/before.json)" 0
check "before: machine checks judged" "$(jq -r '.machine_checks.available' /tmp/before.json)" true

# A core's error on vCPU 2 at 20 s: CPU 2 alone fails, from the trace event.
soak core 20 2 1 0x9000000000000134 1 "0:PASS: 1:PASS: 2:FAIL:machine-check 3:PASS:" 30s
reason=$(jq -r '.cpus[2].rules["machine-check"].reasons[0]' /tmp/core.json)
if [[ $reason =~ ^corrected\ machine\ check\ in\ bank\ 1\ at\ (2[0-4])(\.[0-9])?\ s\ \(a\ data\ cache\ read\ error,\ status\ 0x9000000000000134\)$ ]]; then
  pass "core: CPU 2's reason: $reason"
else
  fail "core: CPU 2's reason: '$reason'"
fi
check "core: read from" "$(jq -r .machine_checks.source /tmp/core.json)" "mce:mce_record trace events"
check "core: CPU 2's count" "$(jq '[.cpus[].machine_checks] | join(" ")' -r /tmp/core.json)" "0 0 1 0"
check "core: its metric" "$(grep -c '^heatspindle_soak_cpu_machine_checks_total{cpu="2",index="2",.*} 1$' /tmp/core.prom)" 1

# A memory controller's error read by vCPU 1: the node's, failing no CPU, by
# its error code, even in a bank of the core's...
soak node 6 1 1 0x9000000000000090 0 "$all_pass" 15s
check "node: the node's machine checks" "$(jq '.machine_checks.node' /tmp/node.json)" 1
check "node: its record" "$(jq -r '.machine_checks.records[0] | "\(.os_cpu) \(.bank) \(.scope) \(.kind)"' /tmp/node.json)" \
  "1 1 node a memory controller read error (channel 0)"
check "node: the header's line" "$(grep -c '^Node: corrected machine check in bank 1 at .* read by kernel CPU 1$' /tmp/node.out)" 1
check "node: its metric" "$(grep -c '^heatspindle_soak_node_machine_checks_total\({run="[0-9a-f]*"}\)\? 1$' /tmp/node.prom)" 1
# ... and a cache's in a shared bank (the last-level cache's: bank 9), by the
# bank's scope; with --node-machine-checks fail, it fails the soak as a whole.
soak node-fails 6 1 9 0x900000000000017a 1 "$all_pass" --node-machine-checks fail 15s
check "node-fails: its record" "$(jq -r '.machine_checks.records[0] | "\(.os_cpu) \(.bank) \(.scope) \(.kind)"' /tmp/node-fails.json)" \
  "1 9 node a cache eviction error"
check "node-fails: the verdict" "$(jq -r .verdict /tmp/node-fails.json)" FAIL

# Without tracefs (unmounted in a mount namespace of the soak's own), from the kernel log.
real_soak=$soak
cat >/tmp/without-tracefs <<WRAP
#!/bin/sh
exec unshare -m sh -c 'umount -l /sys/kernel/debug 2>/dev/null; umount -l /sys/kernel/tracing && exec "\$0" "\$@"' "$real_soak" "\$@"
WRAP
chmod +x /tmp/without-tracefs
soak=/tmp/without-tracefs
soak core-log 8 3 0 0x9000000000000005 1 "0:PASS: 1:PASS: 2:PASS: 3:FAIL:machine-check" 20s
check "core-log: read from" "$(jq -r .machine_checks.source /tmp/core-log.json)" "the kernel log"
check "core-log: the kernel log's record" "$(jq -r '.machine_checks.records[0] | "\(.os_cpu) \(.bank) \(.scope) \(.kind)"' /tmp/core-log.json)" \
  "3 0 core an internal parity error"
soak=$real_soak

# Without access (another user, as the chart's pods run): the rule is not judged, and says why.
as_user=1 soak no-access - - - - 0 "$all_pass" 8s
check "no-access: machine-check on CPU 0" "$(jq -r '.cpus[0].rules["machine-check"].status' /tmp/no-access.json)" "not judged"
echo "no-access: $(jq -r '.machine_checks.reason' /tmp/no-access.json)"
