source "$(dirname "$0")/lib.sh"
out=/mnt/out
echo "kernel $(uname -r), $(nproc) CPUs"
for f in /sys/devices/system/machinecheck/machinecheck*/check_interval; do echo 1 >"$f"; done
ls /sys/kernel/tracing/events/mce
mkdir /sys/kernel/tracing/instances/cap
echo mono >/sys/kernel/tracing/instances/cap/trace_clock
echo 1 >/sys/kernel/tracing/instances/cap/events/mce/mce_record/enable
cat /sys/kernel/tracing/instances/cap/trace_clock
cat /proc/uptime
echo "1 2 1 0x9000000000000134 0 0 0" >>"$out/mce-request"
sleep 4
echo "2 1 7 0x9000000000000090 0 0x1234000 0" >>"$out/mce-request"
sleep 4
cat "$out/mce-done"
cat /sys/kernel/tracing/instances/cap/trace
dmesg | grep -i -A3 "mce\|hardware error" | tail -20
cat /proc/uptime
grep -m1 vendor_id /proc/cpuinfo
rmdir /sys/kernel/tracing/instances/cap
