#!/usr/bin/env bash
# tests/weighted.sh for real: the command is the script's own process, in a
# cpu cgroup of the highest weight, with its status; the cgroup is gone once
# the command has ended, also when the script was killed, and a process that
# outlived the command was moved out, not killed. Without a cgroup to make,
# as root or under CI, it fails and runs nothing; otherwise it says so and
# runs the command. Every process started here is ended by its pid.
#   tests/weighted_test.sh
set -uo pipefail
weighted=$(cd "$(dirname "$0")" && pwd)/weighted.sh
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
scratch=$(mktemp -d)
spare=()
cleanup() {
  local pid
  for pid in "${spare[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# What the command sees of its cgroup: "cgroup PID FOLDER WEIGHT".
probe='pid=$$; grep -q ":cpu:" /proc/self/cgroup && f=/sys/fs/cgroup/cpu$(grep ":cpu:" /proc/self/cgroup | cut -d: -f3) w=cpu.shares ||
  { f=/sys/fs/cgroup$(grep "^0::" /proc/self/cgroup | cut -d: -f3); w=cpu.weight; }
  echo "cgroup $pid $f $(cat "$f/$w" 2>/dev/null)"'
# Bounds against a hang, not timings: a loaded machine may take seconds.
gone() { for _ in $(seq 1200); do [ ! -d "$1" ] && return 0; sleep 0.05; done; return 1; }

if [ "$(id -u)" != 0 ]; then
  said=$(env -u CI bash "$weighted" -- sh -c 'exit 7' 2>&1)
  status=$?
  [ "$status" = 7 ] && [[ $said == *"NOT WEIGHTED: "* ]] && pass "not root: the command runs, and that it is not weighted is said" ||
    fail "not root: status $status, said '$said'"
  said=$(CI=true bash "$weighted" -- sh -c 'echo ran' 2>&1)
  status=$?
  [ "$status" = 1 ] && [[ $said == *"FAIL: "* ]] && ! grep -qx ran <<<"$said" && pass "not root under CI: fails, runs nothing" ||
    fail "not root under CI: status $status, said '$said'"
  echo "weighted tests: $failures failed (not root: the cgroup itself is checked as root)"
  [ "$failures" -eq 0 ]
  exit
fi

# The command in the cgroup, as this script's own process, with its status.
out=$(bash "$weighted" -- sh -c "$probe; exit 7" & echo "script $!"; wait "$!"; echo "status $?")
read -r _ script <<<"$(grep '^script ' <<<"$out")"
read -r _ pid folder weight <<<"$(grep '^cgroup ' <<<"$out")"
case $folder in */heatspindle-weighted-*) ;; *) folder= ;; esac
if [ -n "$folder" ] && [ "$pid" = "$script" ] && { [ "$weight" = 262144 ] || [ "$weight" = 10000 ]; } &&
   [[ $out == *"status 7"* ]]; then
  pass "the command ran as the script's process $pid in $folder of weight $weight, and ended with its status 7"
else
  fail "the command's cgroup and status: '$out'"
fi
[ -n "$folder" ] && gone "$folder" && pass "its cgroup is gone once it ended" || fail "$folder is left"

# A process that outlives the command is moved out, and still runs.
bash "$weighted" -- sh -c "$probe; sleep 60 & echo \"left \$!\"" >"$scratch/out" 2>"$scratch/err"
read -r _ _ folder _ <<<"$(grep '^cgroup ' "$scratch/out")"
read -r _ left <<<"$(grep '^left ' "$scratch/out")"
spare+=("$left")
if gone "$folder" && kill -0 "$left" 2>/dev/null && ! grep -q heatspindle-weighted "/proc/$left/cgroup" &&
   grep -q "moved what outlived the command out of $folder: $left" "$scratch/err"; then
  pass "a process that outlived the command ($left) was moved out of the cgroup, still running, and said so"
else
  fail "the outliving process $left: cgroup $(grep -E ':cpu:|^0::' "/proc/$left/cgroup" 2>/dev/null), folder $folder, said '$(cat "$scratch/err")'"
fi
kill -KILL "$left"

# The script killed: the command goes on outside any guard of its own, and
# its guardian removes the cgroup once it has ended.
bash "$weighted" -- sh -c "$probe; exec sleep 60" >"$scratch/out" 2>/dev/null &
command=$!
spare+=("$command")
for _ in $(seq 1200); do [ -s "$scratch/out" ] && break; sleep 0.05; done
read -r _ _ folder _ <<<"$(grep '^cgroup ' "$scratch/out")"
[ -d "$folder" ] || fail "no cgroup while the command runs: '$(cat "$scratch/out")'"
{ kill -KILL "$command"; wait "$command"; } 2>/dev/null  # no note of the kill from this shell
gone "$folder" && pass "killed with SIGKILL: its guardian removed $folder" || fail "killed with SIGKILL: $folder is left"

# No cgroup to make (a read-only cgroup file system, in a mount namespace of
# its own): as root this fails, with the reason, and runs nothing.
cgroup_mounts=$(awk '{for (i = 1; $i != "-"; i++) {} if ($(i + 1) ~ /^cgroup2?$/) print $5}' /proc/self/mountinfo)
said=$(unshare --mount --propagation private sh -c 'w=$1; shift; for m; do mount -o remount,bind,ro "$m" || exit 9; done
  exec bash "$w" -- sh -c "echo ran"' _ "$weighted" $cgroup_mounts 2>&1)
status=$?
[ "$status" = 1 ] && [[ $said == *"FAIL: cannot make a cgroup"* ]] && ! grep -qx ran <<<"$said" &&
  pass "no writable cgroup, as root: fails (1) with the reason, runs nothing" ||
  fail "no writable cgroup, as root: status $status, said '$said'"

echo "weighted tests: $failures failed"
[ "$failures" -eq 0 ]
