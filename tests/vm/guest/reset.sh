# A soak whose machine resets under it. Its report is on the guest's own disk
# (/dev/vdb, which run.sh keeps across the guest's resets); on the first boot
# the soak runs, and once its report says "running" the guest is reset at
# once (sysrq b: no sync, no unmount, no shutdown). The guest boots again from
# the same disk, tells that boot by the marker it left there, and runs the
# next soak at the same report path: it must say first, on stderr and in its
# report, that the soak before it ended without a verdict because the machine
# restarted, and compare must list the node as RESTARTED (status 1).
source "$(dirname "$0")/lib.sh"
soak=${exe%/*}/heatspindle-soak
disk=/mnt/kept
report=$disk/report.json
marker=$disk/marker   # the first boot's id, on the kept disk
facts=/mnt/out/first-boot  # what the first boot saw, on the host's share (not on the kept disk)
boot=$(cat /proc/sys/kernel/random/boot_id)
mkdir -p "$disk"
if ! mount /dev/vdb "$disk"; then
  fail "the kept disk /dev/vdb cannot be mounted"
  exit
fi
# Thresholds that any running load holds: the reset alone decides.
unfailing=(--min-busy 0 --max-drop 100)

if [ ! -e "$marker" ]; then
  # The next boot's run of this script writes the log anew: this boot's lines
  # go to a file of their own, which that run shows.
  exec >/mnt/out/first-boot.log 2>&1
  echo "first boot: $boot, $(nproc) CPUs, kernel $(uname -r)"
  # The marker is on the disk before the soak starts: the soak's own writes
  # are all that put its report there.
  echo "$boot" >"$marker"
  sync
  "$soak" --report "$report" "${unfailing[@]}" 10m cores 0 1 >/tmp/first.out 2>&1 &
  pid=$!
  state=
  for _ in $(seq 600); do
    state=$(jq -r 'select(.last_reading_at != null) | .state' "$report" 2>/dev/null)
    [ "$state" = running ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$state" != running ]; then
    fail "the first soak wrote no running report with a reading within 60 s"
    sed 's/^/  soak: /' /tmp/first.out
    exit
  fi
  jq -c '{state, verdict, run, started_at, last_reading_at}' "$report" >"$facts"
  echo "first soak (pid $pid) running: $(cat "$facts")"
  echo "resetting the guest"
  echo b >/proc/sysrq-trigger
  sleep 60
  fail "the guest did not reset"
  exit
fi

first=$(cat "$marker")
sed 's/^/  /' /mnt/out/first-boot.log 2>/dev/null
echo "booted again: $boot (the first boot: $first)"
[ "$first" != "$boot" ] || fail "the guest did not boot again: the same boot id"
[ -s "$facts" ] || { fail "no record of the first boot's soak"; exit; }
echo "the report as the reset left it: $(jq -c '{state, run, last_reading_at}' "$report" 2>&1)"
check "the report left is the first soak's" "$(jq -r .run.id "$report" 2>&1)" "$(jq -r .run.id "$facts")"

"$soak" --report "$report" --message "$disk/message" "${unfailing[@]}" 3s cores 0 1 >/tmp/second.out 2>/tmp/second.err
status=$?
check "the next soak's status" "$status" 0
said=$(head -n 1 /tmp/second.err)
echo "the next soak's first line on stderr: $said"
started=$(jq -r '.started_at | sub("T"; " ") | sub("Z"; " UTC")' "$facts")
case $said in
"heatspindle-soak: the soak started at $started ended without a verdict after at least "*": the machine restarted")
  pass "it says so first on stderr" ;;
*) fail "its first line on stderr: '$said'" ;;
esac
check "its report's previous" "$(jq -r '[.state, .verdict, .previous.end, .previous.run_id] | join(" ")' "$report")" \
  "finished PASS restarted $(jq -r .run.id "$facts")"
check "its message's line" "$(grep -c '^Previous: the soak started at .*: the machine restarted$' "$disk/message")" 1
table=$("$soak" compare "$report")
status=$?
echo "$table" | sed 's/^/  compare: /'
check "compare's status" "$status" 1
check "compare's verdict" "$(echo "$table" | awk 'NR == 2 {print $2}')" RESTARTED
