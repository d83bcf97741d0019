#!/bin/bash
# Burn-in of whole nodes: heatspindle-soak loads every CPU of each node of the
# job for DURATION, one soak a node, all at once, and the job's output ends
# with the nodes compared in one table.
#
#   sbatch [--nodes=N | --nodelist=NODES] [--time=MINUTES] heatspindle-burn-in.sbatch [SOAK-OPTION...] DURATION
#
# DURATION and the soak's options are heatspindle-soak's (man heatspindle-soak):
# "sbatch --nodes=16 --time=70 heatspindle-burn-in.sbatch 1h". heatspindle-soak
# is looked up on PATH, which the job takes from the submitter.
#
# Each node's files go into DIR, heatspindle-burn-in-JOBID in the job's
# working directory: NODE.json (the report), NODE.xml (JUnit), NODE.message
# (the one-line summary for compare, then the verdict and the reasons),
# NODE.out (the soak's table) and NODE.status (its exit status). On a file
# system that the nodes share they are all in one folder. Otherwise each node
# keeps its own, and the reports come back through this job's output as well,
# so that DIR on the first node holds every node's report for the table.
#
# With the Epilog of this folder (heatspindle-epilog), a node whose soak fails
# is drained with the reason "heatspindle: CPU N: ..."; submitted by an
# administrator, the job's AdminComment holds each node's verdict. See
# docs/slurm.md.
#
#SBATCH --job-name=heatspindle-burn-in
#SBATCH --comment=heatspindle-burn-in
#SBATCH --exclusive
#SBATCH --ntasks-per-node=1
#SBATCH --output=heatspindle-burn-in-%j.out
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: sbatch [SBATCH-OPTION...] heatspindle-burn-in.sbatch [SOAK-OPTION...] DURATION" >&2
  exit 2
fi
dir=$PWD/heatspindle-burn-in-$SLURM_JOB_ID
mkdir -p "$dir" || exit 3

# One task a node, with every CPU that the job has there (a step's default):
# the soak loads them all ("count all" counts the CPUs of the step's cgroup).
# Its report follows on standard output in base64, in short lines that srun
# passes on whole, each marked with its node.
# shellcheck disable=SC2016  # expanded by the step's own shell
node_step='
  dir=$1; shift
  node=$SLURMD_NODENAME
  mkdir -p "$dir"
  heatspindle-soak --report "$dir/$node.json" --junit "$dir/$node.xml" --message "$dir/$node.message" \
    "$@" count all >"$dir/$node.out" 2>&1
  status=$?
  echo "$status" >"$dir/$node.status"
  verdict=$(sed -n "/^Verdict: /{p;q}" "$dir/$node.message" 2>/dev/null)
  [ -n "$verdict" ] || verdict=$(head -n 1 "$dir/$node.message" 2>/dev/null)
  echo "heatspindle-node $node $status $verdict"
  [ ! -s "$dir/$node.json" ] || base64 -w 64 "$dir/$node.json" | sed "s/^/heatspindle-report $node /"
  exit "$status"'
srun --kill-on-bad-exit=0 --ntasks-per-node=1 bash -c "$node_step" bash "$dir" "$@" >"$dir/steps.out" 2>&1

# The reports that this node cannot see (no shared file system), from the
# steps' output.
for node in $(awk '$1 == "heatspindle-report" {print $2}' "$dir/steps.out" | sort -u); do
  [ -s "$dir/$node.json" ] ||
    awk -v n="$node" '$1 == "heatspindle-report" && $2 == n {print $3}' "$dir/steps.out" | base64 -d >"$dir/$node.json"
done

echo "heatspindle burn-in of job $SLURM_JOB_ID on $SLURM_JOB_NODELIST; each node's files in $dir"
reports=() missing=0 comment=heatspindle:
for node in $(scontrol show hostnames "$SLURM_JOB_NODELIST"); do
  # "heatspindle-node NODE STATUS VERDICT-LINE", from its step.
  line=$(awk -v n="$node" '$1 == "heatspindle-node" && $2 == n {$1 = $2 = $3 = ""; print substr($0, 4); exit}' "$dir/steps.out")
  verdict=${line#Verdict: }
  echo "$node: ${verdict:-no verdict: its step ended without one}"
  # In the AdminComment, each node's verdict to its first "; ".
  verdict=${verdict:-no verdict}
  comment+=" $node ${verdict%%; *};"
  if [ -s "$dir/$node.json" ]; then
    reports+=("$dir/$node.json")
  else
    missing=1
  fi
done
# The job's verdict as its AdminComment, which scontrol show job (and sacct)
# shows: Slurm takes it from an administrator only (root, SlurmUser, an
# operator), and only while the job runs, so from here; for another
# submitter it stays empty, and the verdicts are in this output alone.
comment=${comment%;}
if out=$(scontrol update jobid="$SLURM_JOB_ID" AdminComment="${comment:0:1000}" 2>&1); then
  echo "AdminComment: ${comment:0:1000}"
else
  echo "AdminComment not set (Slurm takes it from an administrator only): $out"
fi
[ ${#reports[@]} -gt 0 ] || exit 3
echo
# 0 when every node passed and none fell below its group.
heatspindle-soak compare "${reports[@]}"
status=$?
[ "$missing" -eq 0 ] || status=1
exit "$status"
