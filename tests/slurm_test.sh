#!/usr/bin/env bash
# The Slurm burn-in (deploy/slurm) on a real Slurm of Debian's packages: one
# slurmctld and three slurmd on this machine, each node in namespaces of its
# own (host name, network, mounts, processes, cgroups) with a CPU set of its
# own, all on a bridge inside a network namespace that this test makes.
#   tests/slurm_test.sh     (as root, from the checkout, after cmake --build --preset native)
# The test runs itself three ways: as started (checks, cgroups, the clean-up),
# --cluster (the controller's namespaces: MUNGE, slurmctld, the nodes and the
# cases) and --node (a node's first process: its mounts and network, slurmd).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build/native
# The cgroup v1 hierarchies that a node gets a folder of: its CPUs (cpuset),
# its weight (cpu) and Slurm's process tracking (freezer).
hierarchies=(cpuset cpu freezer)

if [ "${1:-}" = --node ]; then
  # A node's first process (PID 1 of its namespace): the cgroup hierarchies
  # mounted again, so that this cgroup namespace's root is the node's folder
  # as containers have it, a private folder for the jobs (no shared file
  # system), its address once the veth has come, then slurmd, which reads
  # the node's topology from FOLDER (below).
  name=$2 address=$3 jobs=$4 folder=$5
  hostname "$name"
  # (Unmounted first: the kernel refuses a mount on top of the same one.)
  while read -r _ point type options _; do
    [[ $type == cgroup* ]] && umount "$point" && mount -t "$type" -o "$options" cgroup "$point"
  done < <(grep -E ' cgroup2? ' /proc/self/mounts)
  mount -t tmpfs -o mode=1777 tmpfs "$jobs"
  ip link set lo up
  for _ in $(seq 200); do ip link show eth0 >/dev/null 2>&1 && break; sleep 0.05; done
  ip addr add "$address/24" dev eth0 && ip link set eth0 up || exit 1
  mkdir -p "$folder/spool"
  export HWLOC_XMLFILE=$folder/../topology.xml HWLOC_THISSYSTEM=1
  slurmd -D >/dev/null 2>&1 &
  trap 'kill -TERM $!' TERM
  wait
  exit
fi

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
failures=0

if [ "${1:-}" != --cluster ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "FAIL: the Slurm test starts slurmctld, slurmd and munged as root, and makes namespaces and cgroups: run it as root" >&2
    exit 1
  fi
  for tool in slurmctld slurmd scontrol sbatch sinfo squeue munged mungekey ip unshare nsenter setpriv base64 lstopo-no-graphics; do
    command -v "$tool" >/dev/null ||
      { echo "FAIL: $tool is missing (scripts/ensure-packages.sh scripts/packages-run.txt scripts/packages-test.txt)" >&2; exit 1; }
  done
  for file in "$build/heatspindle-soak" "$build/Heatspindle"; do
    [ -x "$file" ] || { echo "FAIL: $file is missing: cmake --build --preset native first" >&2; exit 1; }
  done
  if ! out=$(unshare --net --uts --mount --pid --cgroup --fork true 2>&1); then
    echo "SKIPPED: the Slurm test cannot make namespaces here: $out" >&2
    exit 0
  fi
  for hierarchy in "${hierarchies[@]}"; do
    grep -q " /sys/fs/cgroup/$hierarchy cgroup .*[,]${hierarchy}[ ,]" /proc/self/mounts || {
      echo "FAIL: no cgroup v1 $hierarchy hierarchy at /sys/fs/cgroup/$hierarchy: this test gives each node its CPUs through cgroup v1 (the project's machines' layout)" >&2
      exit 1
    }
  done
  work=$(mktemp -d /tmp/hs-slurm.XXXXXX)
  chmod 755 "$work"
  group=heatspindle-slurm-test-$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
  cluster=
  # Every process of the test is in the cluster's PID namespace: once its
  # first process is gone, the kernel has ended them all. Then the cgroups
  # (the nodes' and what slurmd made in them) go, deepest first.
  cleanup() {
    if [ -n "$cluster" ]; then
      kill -TERM "$cluster" 2>/dev/null
      for _ in $(seq 100); do [ -e "/proc/$cluster" ] || break; sleep 0.1; done
      kill -KILL "$cluster" 2>/dev/null
      wait "$cluster" 2>/dev/null
    fi
    for hierarchy in "${hierarchies[@]}"; do
      [ -d "/sys/fs/cgroup/$hierarchy/$group" ] || continue
      for _ in $(seq 100); do
        find "/sys/fs/cgroup/$hierarchy/$group" -depth -type d -exec rmdir {} + 2>/dev/null
        [ -d "/sys/fs/cgroup/$hierarchy/$group" ] || break
        sleep 0.1
      done
      [ ! -d "/sys/fs/cgroup/$hierarchy/$group" ] || echo "FAIL: /sys/fs/cgroup/$hierarchy/$group is left" >&2
    done
    rm -rf "$work"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  for hierarchy in "${hierarchies[@]}"; do mkdir "/sys/fs/cgroup/$hierarchy/$group" || exit 1; done
  # The nodes' folders get the weight that holds their CPUs on a busy
  # machine (cgroup v1's cpu.shares: a hundred processes' worth), and so does
  # the controller's, which the nodes' soaks would starve where they share
  # CPUs with it.
  echo 102400 >"/sys/fs/cgroup/cpu/$group/cpu.shares"
  mkdir "/sys/fs/cgroup/cpu/$group/ctl" && echo 102400 >"/sys/fs/cgroup/cpu/$group/ctl/cpu.shares" || exit 1
  start=$SECONDS
  # The cluster's first process, in namespaces of its own; unshare's own
  # process ends it should this one be killed.
  (
    echo "$BASHPID" >"/sys/fs/cgroup/cpu/$group/ctl/cgroup.procs" || exit 1
    exec unshare --net --uts --mount --pid --fork --mount-proc --kill-child bash "$0" --cluster "$work" "$group"
  ) &
  launcher=$!
  for _ in $(seq 100); do
    read -r cluster _ <"/proc/$launcher/task/$launcher/children"
    [ -n "$cluster" ] && break
    sleep 0.05
  done
  wait "$launcher"
  status=$?
  echo "slurm test: $((SECONDS - start)) s"
  exit "$status"
fi

# --cluster WORK GROUP: the controller's namespaces.
work=$2 group=$3
# The CPUs this test may use, by the kernel's numbers.
cpu_list() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
mapfile -t cpus < <(cpu_list "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)")
# Three CPUs a node where there are 9, two where there are 6; with fewer, the
# three nodes are given the same CPUs and their soaks share them, each worker
# with a third of a CPU or so (the soaks' thresholds are soft enough, below).
names=(n1 n2 n3)
if [ ${#cpus[@]} -ge 9 ]; then per=3; elif [ ${#cpus[@]} -ge 6 ]; then per=2; else per=$((${#cpus[@]} < 3 ? ${#cpus[@]} : 3)); fi
declare -A node_cpus address
for i in 0 1 2; do
  first=$((${#cpus[@]} >= 3 * per ? i * per : 0))
  node_cpus[${names[i]}]=$(printf '%s\n' "${cpus[@]:first:per}" | paste -sd,)
  address[${names[i]}]=10.39.0.1$((i + 1))
done
if [ ${#cpus[@]} -lt $((3 * per)) ]; then
  echo "only ${#cpus[@]} CPUs (${cpus[*]}): the three nodes share CPUs ${node_cpus[n1]}, and their soaks run at once on them"
fi

inits=()
daemons=()
retester=
cleanup() {
  local pid
  [ -z "$retester" ] || kill -TERM "$retester" 2>/dev/null
  # A node's first process is its PID namespace's: with it go its slurmd,
  # the job steps and the soaks.
  for pid in "${inits[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${daemons[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${daemons[@]}"; do
    for _ in $(seq 50); do [ -e "/proc/$pid" ] || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

hostname ctl
ip link set lo up
ip link add hs-slurm type bridge
ip addr add 10.39.0.1/24 dev hs-slurm
ip link set hs-slurm up

# MUNGE with a key of this test's own, its socket in the work folder.
mkdir -m 700 "$work/munge-key" && mkdir -m 755 "$work/munge"
chown munge:munge "$work/munge-key" "$work/munge"
setpriv --reuid=munge --regid=munge --clear-groups mungekey --create --keyfile="$work/munge-key/munge.key" ||
  { echo "FAIL: mungekey" >&2; exit 1; }
setpriv --reuid=munge --regid=munge --clear-groups munged --key-file="$work/munge-key/munge.key" \
  --socket="$work/munge/socket" --pid-file="$work/munge/munged.pid" --log-file="$work/munge/munged.log" \
  --seed-file="$work/munge/munged.seed" --origin=hs-slurm || { echo "FAIL: munged did not start" >&2; exit 1; }
daemons+=("$(cat "$work/munge/munged.pid")")

# slurm.conf and cgroup.conf: the cluster's, then the lines of deploy/slurm.
# /etc/slurm is this test's folder in these mount namespaces, which the
# nodes' copy: the fragment's paths hold as they are.
mkdir -p "$work/etc/epilog.d" "$work/ctl/state" "$work/jobs"
chmod 1777 "$work/jobs"
chown slurm:slurm "$work/ctl" "$work/ctl/state"
ln -s "$here/deploy/slurm/heatspindle-epilog" "$work/etc/epilog.d/heatspindle-epilog"
# slurmd numbers a node's CPUs 0 to N-1 (by socket, core and thread) in
# hwloc's topology of the whole machine, whatever its cpuset, and maps them
# to the kernel's numbers through it: a node of CPUs 3-5 cannot be a node of
# 3 CPUs. So each node here is a machine of single-thread cores numbered as
# the kernel numbers its CPUs (a synthetic hwloc topology, which slurmd reads
# through HWLOC_XMLFILE), Slurm's CPU N the kernel's CPU N, and every CPU but
# the node's own is set aside for the system (CpuSpecList), which no job
# gets, slurmd staying off them too (SlurmdOffSpec): on the node's cpuset.
possible=$(cpu_list "$(cat /sys/devices/system/cpu/possible)" | tail -n 1)
machine=$((possible + 1))
lstopo-no-graphics --input "package:1 core:$machine pu:1" --of xml "$work/topology.xml" 2>/dev/null ||
  { echo "FAIL: lstopo cannot write a topology of $machine CPUs" >&2; exit 1; }
nodes_conf=
for name in "${names[@]}"; do
  mkdir -p "$work/$name"
  others=$(comm -23 <(seq 0 "$possible" | sort) <(cpu_list "${node_cpus[$name]}" | sort) | sort -n | paste -sd,)
  nodes_conf+="NodeName=$name NodeAddr=${address[$name]} CPUs=$machine Boards=1 SocketsPerBoard=1 CoresPerSocket=$machine ThreadsPerCore=1"
  nodes_conf+=" ${others:+CpuSpecList=$others }RealMemory=100 State=UNKNOWN"$'\n'
done
cat >"$work/etc/slurm.conf" <<CONF
ClusterName=heatspindle-test
SlurmctldHost=ctl(10.39.0.1)
SlurmUser=slurm
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
StateSaveLocation=$work/ctl/state
SlurmctldPidFile=$work/ctl/slurmctld.pid
SlurmctldLogFile=$work/ctl/slurmctld.log
SlurmdSpoolDir=$work/%n/spool
SlurmdPidFile=$work/%n/slurmd.pid
SlurmdLogFile=$work/%n/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
MailProg=/bin/true
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MinJobAge=3600
TaskPluginParam=SlurmdOffSpec
$nodes_conf
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
cat "$here/deploy/slurm/slurm.conf.fragment" >>"$work/etc/slurm.conf"
{
  echo "CgroupPlugin=cgroup/v1"
  cat "$here/deploy/slurm/cgroup.conf.fragment"
} >"$work/etc/cgroup.conf"
mount --bind "$work/etc" /etc/slurm

slurmctld -i || { echo "FAIL: slurmctld did not start: $(tail -n 5 "$work/ctl/slurmctld.log")" >&2; exit 1; }
daemons+=("$(cat "$work/ctl/slurmctld.pid")")

# The nodes: each in its cgroup folders (its CPUs, its weight), then in
# namespaces of its own; a veth pair joins its network to the bridge.
cat /sys/fs/cgroup/cpuset/cpuset.mems >"/sys/fs/cgroup/cpuset/$group/cpuset.mems"
cat /sys/fs/cgroup/cpuset/cpuset.cpus >"/sys/fs/cgroup/cpuset/$group/cpuset.cpus"
for name in "${names[@]}"; do
  for hierarchy in "${hierarchies[@]}"; do mkdir "/sys/fs/cgroup/$hierarchy/$group/$name"; done
  cat /sys/fs/cgroup/cpuset/cpuset.mems >"/sys/fs/cgroup/cpuset/$group/$name/cpuset.mems"
  echo "${node_cpus[$name]}" >"/sys/fs/cgroup/cpuset/$group/$name/cpuset.cpus"
  echo 102400 >"/sys/fs/cgroup/cpu/$group/$name/cpu.shares"
  (
    for hierarchy in "${hierarchies[@]}"; do echo "$BASHPID" >"/sys/fs/cgroup/$hierarchy/$group/$name/cgroup.procs"; done
    exec unshare --uts --net --mount --pid --cgroup --fork --mount-proc --kill-child \
      bash "$0" --node "$name" "${address[$name]}" "$work/jobs" "$work/$name" 2>"$work/$name/node.log"
  ) &
  launcher=$!
  init=
  for _ in $(seq 100); do
    # (The list ends with no newline, at which read fails: its words count.)
    read -r init _ <"/proc/$launcher/task/$launcher/children"
    [ -n "$init" ] && break
    sleep 0.05
  done
  [ -n "$init" ] || { echo "FAIL: node $name did not start" >&2; exit 1; }
  inits+=("$init")
  ip link add "veth-$name" type veth peer name eth0 netns "$init"
  ip link set "veth-$name" master hs-slurm up
done

# Every node up and idle.
export PATH=$build:$PATH
up=$SECONDS
idle() { [ "$(sinfo --noheader --Node --format='%N %t' | grep -c ' idle$')" -eq 3 ]; }
for _ in $(seq 600); do idle && break; sleep 0.1; done
idle || { echo "FAIL: the nodes did not come up" >&2; sinfo --Node --long >&2; exit 1; }
echo "cluster up in $((SECONDS - up)) s: $(for name in "${names[@]}"; do printf '%s on CPUs %s  ' "$name" "${node_cpus[$name]}"; done)"

# What the nodes show: their processes (PIDs of this namespace) and their
# files (the jobs' folders are each node's own).
declare -A init
for i in 0 1 2; do init[${names[i]}]=${inits[i]}; done
allowed() { awk '/^Cpus_allowed_list/ {print $2}' "/proc/$1/status" 2>/dev/null; }
on() { echo "/proc/${init[$1]}/root$2"; }  # on NODE PATH: PATH as NODE has it
# The workers of the soak on NODE: the processes of its PID namespace that
# the soak's load started as "Heatspindle core I" (read with builtins: the
# soaks may hold every CPU that this test has).
workers() {
  local file pid namespace argv
  namespace=$(readlink "/proc/${init[$1]}/ns/pid")
  for file in /proc/[0-9]*/cmdline; do
    mapfile -d '' argv <"$file" 2>/dev/null || continue
    [ "${argv[*]:0:2}" = "Heatspindle core" ] || continue
    pid=${file#/proc/} pid=${pid%/cmdline}
    [ "$(readlink "/proc/$pid/ns/pid")" = "$namespace" ] && echo "$pid"
  done
}
# Waits until FILE on NODE says that the soak watches its workers.
wait_soaking() {
  for _ in $(seq 300); do
    grep -q '^heatspindle-soak: soaking ' "$(on "$1" "$2")" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Waits until job ID has left the queue (its epilogs done), at most 120 s.
wait_job() {
  for _ in $(seq 1200); do
    [ -z "$(squeue --noheader --jobs="$1" --format=%T 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  fail "job $1 did not end within 120 s"
  return 1
}
# A node's state once it settles: a resumed node is "not responding" (idle*)
# until slurmctld has heard from it again.
state() {
  local now
  for _ in $(seq 150); do
    now=$(sinfo --noheader --Node --nodes="$1" --format=%t)
    [[ $now == *[*~#%!]* ]] || break
    sleep 0.1
  done
  echo "$now"
}
reason() { sinfo --noheader --Node --nodes="$1" --format=%E; }
reason_time() { sinfo --noheader --Node --nodes="$1" --format=%H; }
admin_comment() { scontrol show job "$1" | sed -n 's/^ *AdminComment=\(.*\) *$/\1/p' | sed 's/ *$//'; }
show_drained() { sinfo -R | sed 's/^/   /'; }
# The kernel's CPUs that a report judged.
report_cpus() { python3 -c 'import json, sys; print(",".join(str(c["os_cpu"]) for c in json.load(open(sys.argv[1]))["cpus"]))' "$1" 2>/dev/null; }
# Kills one worker of the soak on NODE with SIGSEGV once the soak watches
# them (its output in FILE); crashed is the worker's CPU.
crash_worker() {
  local node=$1 file=$2 pid
  crashed=
  wait_soaking "$node" "$file" || { fail "the soak on $node did not start"; return 1; }
  pid=$(workers "$node" | head -n 1)
  [ -n "$pid" ] || { fail "no worker of the soak on $node"; return 1; }
  crashed=$(allowed "$pid")
  kill -SEGV "$pid"
}
cd "$work/jobs" || exit 1
burn_in=$here/deploy/slurm/heatspindle-burn-in.sbatch
# A short soak per node. Thresholds a loaded machine holds (as the other
# tests' soaks), since nodes may share CPUs here: what is checked is the
# drain, the resume and the CPUs, and a crashed worker fails whatever the
# thresholds.
soak=(--interval 250ms --min-busy 20 --max-drop 80 5s)
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }

# (a) The burn-in of the three nodes, submitted by root, one worker on n2
# crashed: n2 drained with its reason, n1 and n3 idle, the table in the
# job's output, the verdict in its AdminComment, each node's soak on its
# CPUs, the reports of all in the first node's folder (no shared file
# system: they came through the job's output).
echo "== (a) burn-in of n[1-3], a worker on n2 crashed (SIGSEGV)"
job=$(sbatch --parsable --nodes=3 "$burn_in" "${soak[@]}")
dir=$work/jobs/heatspindle-burn-in-$job
crash_worker n2 "$dir/n2.out"
wait_job "$job"
out=$(cat "$(on n1 "$work/jobs/heatspindle-burn-in-$job.out")" 2>/dev/null)
echo "$out" | sed 's/^/   /'
show_drained
[ "$(state n2)" = drain ] && [[ $(reason n2) == "heatspindle: CPU $crashed: FAIL - 1 of $per CPU"*"; worker "*" ended at "* ]] &&
  pass "n2 drained: $(reason n2)" || fail "n2: state $(state n2), reason '$(reason n2)' (its worker on CPU $crashed crashed)"
for name in n1 n3; do
  [ "$(state "$name")" = idle ] && [ "$(reason "$name")" = none ] && pass "$name idle" ||
    fail "$name: state $(state "$name"), reason '$(reason "$name")'"
done
rows=$(awk '$1 ~ /^n[123]$/ && ($2 == "PASS" || $2 == "FAIL") {print $1, $2}' <<<"$out" | paste -sd,)
[[ $out == *"Node  Verdict  Passes/s"* ]] && [ "$rows" = "n1 PASS,n2 FAIL,n3 PASS" ] &&
  pass "the job's output holds the table: $rows" || fail "the job's output has rows '$rows'"
comment=$(admin_comment "$job")
[[ $comment == "heatspindle: n1 PASS - "*"; n2 FAIL - 1 of $per CPU"*"; n3 PASS - "* ]] &&
  pass "scontrol show job $job: AdminComment=$comment" || fail "AdminComment of job $job: '$comment'"
for name in "${names[@]}"; do
  got=$(report_cpus "$(on n1 "$dir/$name.json")")
  [ "$got" = "${node_cpus[$name]}" ] && pass "$name's soak loaded its CPUs, $got (its report, in n1's folder)" ||
    fail "$name's soak loaded CPUs '$got', not ${node_cpus[$name]}"
done
grep -q '<failure' "$(on n2 "$dir/n2.xml")" 2>/dev/null && [ -s "$(on n2 "$dir/n2.message")" ] &&
  pass "n2's JUnit and message in its own folder" || fail "n2's JUnit or message missing in its folder"

# (c) A node drained by hand for another reason while a burn-in runs on it
# stays drained with that reason when it passes; submitted by a user, the
# job has no AdminComment (Slurm takes it from an administrator only).
echo "== (c) burn-in of n1 by a user, n1 drained by hand meanwhile"
job=$(as_user sbatch --parsable --nodes=1 --nodelist=n1 "$burn_in" "${soak[@]}")
wait_soaking n1 "$work/jobs/heatspindle-burn-in-$job/n1.out" || fail "the soak on n1 did not start"
scontrol update nodename=n1 state=drain reason="hs-test: bad DIMM"
wait_job "$job"
out=$(cat "$(on n1 "$work/jobs/heatspindle-burn-in-$job.out")" 2>/dev/null)
echo "$out" | sed 's/^/   /'
show_drained
[[ $out == *"n1: PASS - "* ]] && [ "$(state n1)" = drain ] && [ "$(reason n1)" = "hs-test: bad DIMM" ] &&
  pass "n1 passed and stays drained: $(reason n1)" || fail "n1: state $(state n1), reason '$(reason n1)'"
[ -z "$(admin_comment "$job")" ] && [[ $out == *"AdminComment not set"* ]] &&
  pass "a user's burn-in: no AdminComment" || fail "a user's burn-in has AdminComment '$(admin_comment "$job")'"
hand_drained=$(reason_time n1)

# (b) The re-test (heatspindle-retest) of the nodes drained by heatspindle:
# n2 only, n1 left alone; a worker crashed again drains n2 again with its new
# reason, a soak that passes resumes it.
retest() {
  job=
  "$here/deploy/slurm/heatspindle-retest" "${soak[@]}" >"$work/retest.log" 2>&1 &
  retester=$!
  for _ in $(seq 300); do
    job=$(sed -n 's/^re-testing .* in job \([0-9]*\) .*/\1/p' "$work/retest.log")
    [ -n "$job" ] && break
    sleep 0.1
  done
}
echo "== (b) re-test of the nodes that heatspindle drained, a worker on n2 crashed again"
before=$(reason_time n2)
retest
crash_worker n2 "$work/jobs/heatspindle-burn-in-$job/n2.out"
wait "$retester"
sed 's/^/   /' "$work/retest.log"
show_drained
nodes=$(scontrol show job "$job" | sed -n 's/^ *NodeList=\([^ ]*\).*/\1/p' | head -n 1)
[ -n "$job" ] && [ "$nodes" = n2 ] && grep -q '^n1: drained for another reason ("hs-test: bad DIMM"): left alone$' "$work/retest.log" &&
  pass "job $job re-tested n2 alone, n1 left alone" || fail "the re-test ran on '$nodes' (job '$job')"
[ "$(state n2)" = drain ] && [[ $(reason n2) == "heatspindle: CPU $crashed: FAIL - "* ]] && [[ $(reason_time n2) > $before ]] &&
  pass "n2 drained again: $(reason n2) ($(reason_time n2))" || fail "n2 after a failed re-test: $(state n2), '$(reason n2)' ($(reason_time n2), before $before)"
echo "== (b) re-test again, passing"
retest
wait "$retester"
sed 's/^/   /' "$work/retest.log"
show_drained
[ "$(state n2)" = idle ] && [ "$(reason n2)" = none ] && pass "n2 passed its re-test: resumed" ||
  fail "n2 after a passed re-test: $(state n2), '$(reason n2)'"
[ "$(state n1)" = drain ] && [ "$(reason n1)" = "hs-test: bad DIMM" ] && [ "$(reason_time n1)" = "$hand_drained" ] &&
  pass "n1 stays drained by hand through both re-tests: $(reason n1) ($hand_drained)" ||
  fail "n1 after the re-tests: $(state n1), '$(reason n1)' ($(reason_time n1), drained at $hand_drained)"
[ -z "$(scontrol show reservation --oneliner 2>/dev/null | grep heatspindle-retest)" ] &&
  pass "no reservation left" || fail "a reservation is left: $(scontrol show reservation --oneliner)"

# (d) A burn-in given part of a node, sharing it (--oversubscribe, over the
# script's --exclusive), loads exactly its CPUs: the workers' own CPUs, the
# step's cpuset and the CPUs that the soak names agree. A worker crashed in
# it fails its soak, and the node stays idle: a job that shared its node
# judges none.
part=$((per - 1))
echo "== (d) a burn-in of $part CPUs of n3 (of ${node_cpus[n3]}), sharing the node, a worker crashed"
job=$(as_user sbatch --parsable --oversubscribe --nodes=1 --nodelist=n3 --cpus-per-task="$part" "$burn_in" "${soak[@]}")
dir=$work/jobs/heatspindle-burn-in-$job
wait_soaking n3 "$dir/n3.out" || fail "the soak on n3 did not start"
list=$(workers n3)
pinned=$(for pid in $list; do allowed "$pid"; done | sort -n | paste -sd,)
step=$(sed -n 's/^[0-9]*:cpuset:\(.*\)/\1/p' "/proc/$(head -n 1 <<<"$list")/cgroup" 2>/dev/null)
cpuset=$(cat "/sys/fs/cgroup/cpuset$step/cpuset.cpus" 2>/dev/null)
crash_worker n3 "$dir/n3.out"
wait_job "$job"
named=$(report_cpus "$(on n3 "$dir/n3.json")")
out=$(cat "$(on n3 "$work/jobs/heatspindle-burn-in-$job.out")" 2>/dev/null)
expected=$(cpu_list "$cpuset" | paste -sd,)
[ "$(wc -w <<<"$list")" -eq "$part" ] && [ "$pinned" = "$expected" ] && [ "$named" = "$expected" ] &&
  [ -z "$(comm -23 <(cpu_list "$cpuset" | sort) <(cpu_list "${node_cpus[n3]}" | sort))" ] &&
  pass "--cpus-per-task=$part: the step's cpuset $cpuset (of n3's ${node_cpus[n3]}), its $part workers on $pinned, the soak names $named" ||
  fail "--cpus-per-task=$part: cpuset '$cpuset' ($step), workers on '$pinned', the soak names '$named'"
[[ $out == *"n3: FAIL - "* ]] && [ "$(state n3)" = idle ] && [ "$(reason n3)" = none ] &&
  pass "its soak failed, and n3 stays idle: the job shared the node" ||
  fail "a burn-in that shared n3: '$(grep '^n3: ' <<<"$out")', n3 $(state n3), '$(reason n3)'"

# Not yet: a node whose CPU gets a competing spinner is reported disturbed
# and not drained, once the soak tells an outside disturbance from a fault.
echo "skipped: a competing spinner on a node's CPU (disturbed, not drained): heatspindle-soak cannot yet tell an outside disturbance from a fault, so such a node fails and is drained"

echo "slurm tests: $failures failed"
[ "$failures" -eq 0 ]
