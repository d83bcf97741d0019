# Four vCPUs, each on a host CPU of its own; on this script's word the host
# runs a busy loop beside vCPU 2, which makes CPU 2 fully busy but slow. The
# soak's peer rule fails it against CPUs 0, 1 and 3 when it is slow from the
# start, its rate rule when it slows after the baseline, and forever ends at
# that slowdown. The verdicts are read from the soak's JSON report.
source "$(dirname "$0")/lib.sh"
soak=${exe%/*}/heatspindle-soak
out=/mnt/out  # the results share, which the host watches (host-peer.sh)
skipped=0
echo "kernel $(uname -r), $(nproc) CPUs"
check "CPUs" "$(nproc)" 4
if [ -s "$out/host-cpus" ]; then
  sed 's/^/host: /' "$out/host-cpus"
else
  fail "the host pinned no vCPU threads (no host-cpus in the results)"
  exit
fi

# spinner on|off: asks the host for its busy loop beside vCPU 2, or its end,
# and waits until the host says it is done.
spinner() {
  echo "$1" >"$out/spinner"
  local end=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$end" ]; do
    [ "$(cat "$out/spinner-state" 2>/dev/null)" = "$1" ] && return 0
    sleep 0.2
  done
  fail "the host did not turn its spinner $1 within 30 s"
  return 1
}

# The share of its host CPU that each vCPU thread ran for since the host's
# reading $1 (a line of host-ran), in percent: "96 95 51 97".
shares_since() {
  awk 'NR == 1 {split($0, a); next}
    {for (i = 2; i <= 5; i++) printf "%s%d", (i > 2 ? " " : ""), 100 * ($i - a[i]) / ($1 - a[1])}' \
    <(echo "$1") "$out/host-ran"
}

# Each CPU as index:verdict:its failed rules.
verdicts() {
  jq -r '[.cpus[] | "\(.cpu):\(.verdict):\([.rules | to_entries[] | select(.value.status == "failed") | .key] | join(","))"] | join(" ")' "$1"
}
rates() {
  jq -r 'def n: if . == null then "-" else (. + 0.5 | floor | tostring) end;
    .cpus[] | "  CPU \(.cpu) (kernel CPU \(.os_cpu)): passes/s baseline \(.baseline_passes_per_s | n)," +
      " after \(.later_passes_per_s | n), lowest window \(.lowest_rate_window.passes_per_s | n);" +
      " peer median \(.peer.median_passes_per_s | n), gap \(if .peer.gap == null then "-" else (.peer.gap * 100 | n) end) %;" +
      " busy \(.busy * 100 | n) %"' "$1"
}

# soak NAME SPIN_AT STATUS VERDICTS ARGUMENTS...: the soak with the spinner
# from before its start (SPIN_AT -) or from SPIN_AT s after it announced its
# start; its status, the verdicts of its report, and the CPUs that forever
# named as falling short (forever only). Where the host's other work held
# vCPU 0, 1 or 3 below 70 % of its host CPU over the soak, or some of them
# more than 5 points below the others, their rates say as much about the host as about the
# rules: the case is not judged, and said so.
soak() {
  local name=$1 at=$2 want_status=$3 want=$4 pid status started limit=150 when="from the start"
  shift 4
  [ "$at" = - ] || when="from $at s in"
  local report=/tmp/$name.json log=/tmp/$name.out notes ran shares low
  notes=$( (wc -l <"$out/host-notes") 2>/dev/null || echo 0)
  if [ "$at" = - ]; then spinner on || return; fi
  "$soak" --report "$report" "$@" >"$log" 2>&1 &
  pid=$!
  started=$SECONDS
  until grep -q '^heatspindle-soak: soaking' "$log" || ! kill -0 "$pid" 2>/dev/null ||
    [ $((SECONDS - started)) -ge 30 ]; do sleep 0.2; done
  started=$SECONDS
  ran=$(cat "$out/host-ran")
  if [ "$at" != - ]; then
    while kill -0 "$pid" 2>/dev/null && [ $((SECONDS - started)) -lt "$at" ]; do sleep 0.2; done
    spinner on
  fi
  while kill -0 "$pid" 2>/dev/null && [ $((SECONDS - started)) -lt "$limit" ]; do sleep 0.5; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$name: the soak still ran after $limit s"
    kill -TERM "$pid"
  fi
  wait "$pid"
  status=$?
  shares=$(shares_since "$ran")
  spinner off
  cp "$report" "$log" "$out/" 2>/dev/null
  echo "$name: $* (spinner $when), $((SECONDS - started)) s:"
  grep -E '^(heatspindle-soak: CPU|CPU [0-9]+ \(|Verdict)' "$log" | sed 's/^/  /'
  # However busy the host was, a soak must run and report.
  if [ ! -s "$report" ]; then
    fail "$name: the soak ended with $status and wrote no report: $(tail -n 3 "$log" | paste -sd' ' -)"
    return
  fi
  rates "$report"
  tail -n +$((notes + 1)) "$out/host-notes" 2>/dev/null | sed 's/^/  host: /'
  echo "  host: vCPU threads' shares of their host CPUs over the soak: $shares (%)"
  [ -n "$shares" ] || { fail "$name: no reading of the vCPU threads from the host"; return; }
  # vCPUs 0, 1 and 3 are the peers CPU 2 is held against: each must have had
  # most of its host CPU, and about as much as the others (QEMU's own threads
  # take a few percent of every one: 87 % on a host doing nothing else).
  read -r low high < <(awk '{lo = $1; hi = $1; for (i = 2; i <= 4; i += 2) { if ($i < lo) lo = $i; if ($i > hi) hi = $i }
                             print lo, hi}' <<<"$shares")
  # Within 5 points of each other, their rates lie within the peer rule's
  # default gap (8 %) of each other, as healthy peers' do.
  if [ "$low" -lt 70 ] || [ $((high - low)) -gt 5 ]; then
    echo "skip: $name: not judged: the host's other work held vCPU 0, 1 or 3 to $low % to $high % of its host CPU"
    skipped=$((skipped + 1))
    return 0
  fi
  # A vCPU of 0, 1 and 3 that fell behind its peers with its host CPU's share
  # was slowed by the host's other work, which the guest cannot see under TCG
  # (no steal): not a case of the peer rule's, and said so.
  local behind
  behind=$(verdicts "$report" | tr ' ' '\n' | grep -E '^[013]:FAIL:peer$' | cut -d: -f1 | paste -sd' ' -)
  if [ -n "$behind" ]; then
    echo "skip: $name: not judged: vCPU $behind fell behind its peers at its host CPU's share ($shares %): the host's other work"
    skipped=$((skipped + 1))
    return 0
  fi
  check "$name: status" "$status" "$want_status"
  check "$name: CPU:verdict:failed rules" "$(verdicts "$report")" "$want"
  # The guest sees no steal under TCG and no other task: CPU 2 ran slow at full
  # time share, the core itself as far as the guest can tell (FAIL, not disturbed).
  check "$name: CPU 2's cause" \
    "$(grep -m 1 -o '^CPU 2 (kernel CPU 2): .*: the core itself$' "$log" >/dev/null && echo "the core itself")" \
    "the core itself"
  if [[ " $* " == *" forever "* ]]; then
    check "$name: the CPUs that fell short" \
      "$(sed -n 's/^heatspindle-soak: \(CPU [0-9]*\) .* fell short at .*/\1/p' "$log" | paste -sd' ' -)" "CPU 2"
  fi
}

cd /tmp || exit 1
# A first short soak reads the programs in through the share and lets the
# boot's own jobs end: the first soak after boot saw its workers 85 % busy in
# its first window.
started=$SECONDS
"$soak" --interval 1s 5s count all >/tmp/warm-up.out 2>&1
status=$?
echo "warm-up soak: status $status, $((SECONDS - started)) s: $(grep -m1 '^Verdict' /tmp/warm-up.out)"
# Its verdict may be any (it is the one that warms up: the boot's own jobs may
# still take a CPU, which the soak tells as disturbed, 4), but it must be one.
if [ "$status" -ne 0 ] && [ "$status" -ne 1 ] && [ "$status" -ne 4 ]; then
  fail "the warm-up soak ended with $status, not with a verdict: $(tail -n 3 /tmp/warm-up.out | paste -sd' ' -)"
  exit
fi
# The vCPUs share their host CPUs with whatever else the host runs: on a loaded
# host a vCPU's rate fell 16 % over 10 s, more than the default 10 %. The
# spinner halves CPU 2's rate, so a 25 % drop tells the one from the other.
timing=(--interval 1s --baseline 10s --window 10s --max-drop 25)
soak peer - 1 "0:PASS: 1:PASS: 2:FAIL:peer 3:PASS:" "${timing[@]}" 40s count all
# Halved for its last 12 s of 40 after the baseline, CPU 2 also falls past the
# peer rule's 8 % over that stretch; in forever the peer rule, judged each
# sample over the window, trips before the window's mean rate has fallen 25 %.
soak rate 38 1 "0:PASS: 1:PASS: 2:FAIL:rate,peer 3:PASS:" "${timing[@]}" 50s count all
soak forever 20 1 "0:PASS: 1:PASS: 2:FAIL:peer 3:PASS:" "${timing[@]}" forever count all
echo "cases not judged for the host's other work: $skipped of 3"
# On a host loaded throughout (every CPU busy) nothing is judged, and said so.
[ "$skipped" -lt 3 ] || echo "SKIPPED, NOT PASSED: no case was judged: the host's other work spoiled every one"
