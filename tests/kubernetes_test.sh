#!/usr/bin/env bash
# The Kubernetes manifests, without a cluster: each use rendered by
# `kubectl kustomize`, every object checked offline against the API schema
# (failing on unknown fields), and each use's pod run for real by
# `podman kube play`, read back from the host's /proc, and ended by
# `podman kube down`. Each pod is named for this run.
#   tests/kubernetes_test.sh IMAGE_ARCHIVE VERSION WORK_DIR
set -uo pipefail
archive=$1 version=$2 work=$3
here=$(cd "$(dirname "$0")/.." && pwd)
export CONTAINERS_CONF="$here/packaging/container/containers.conf"
failures=0
run_id="hs-kt-$$"
played=()
arm64_image="localhost/$run_id:$version-arm64"
cleanup() {
  for file in "${played[@]}"; do podman kube down "$file" >/dev/null 2>&1; done
  podman rmi "$arm64_image" >/dev/null 2>&1
}
trap cleanup EXIT
source "$here/tests/container_lib.sh"

command -v kubectl >/dev/null || { echo "FAIL: kubectl (for kubectl kustomize) is not installed" >&2; exit 1; }
mkdir -p "$work"
cp "$here/tests/kubernetes/package.json" "$here/tests/kubernetes/validate.mjs" "$work/"
(cd "$work" && npm install --no-audit --no-fund --silent >/dev/null) || { echo "FAIL: npm install of the checkers" >&2; exit 1; }
podman image exists "heatspindle:$version" || podman load --quiet --input "$archive" >/dev/null

uses=(daemonset job exclusive-pod)
rendered=()
for use in namespace "${uses[@]}"; do
  kubectl kustomize "$here/deploy/kubernetes/$use" >"$work/$use.yaml" || fail "kubectl kustomize $use"
  rendered+=("$work/$use.yaml")
done
POD_PREFIX="$run_id-" node "$work/validate.mjs" "$work" "${rendered[@]}" ||
  fail "the manifests do not match the API schema or break a rule above"

# The index's arm64 image (run by QEMU user mode), played as the DaemonSet's
# pod on an arm64 node of a mixed cluster runs it.
"$here/scripts/ensure-binfmt.sh" || fail "arm64 images cannot run here"
skopeo copy --quiet --override-arch arm64 "oci-archive:$archive" "containers-storage:$arm64_image" >/dev/null 2>&1 ||
  fail "skopeo cannot copy the arm64 image out of $archive"
sed "s|image: localhost/heatspindle:$version\$|image: $arm64_image|" "$work/daemonset.pod.yaml" >"$work/daemonset-arm64.pod.yaml"
grep -q "image: $arm64_image" "$work/daemonset-arm64.pod.yaml" || fail "no image to replace in daemonset.pod.yaml"

cpus=$(nproc)
# use, its container's name under kube play, the workers count all starts there
for entry in "daemonset heatspindle-burn-in-heatspindle $cpus" "job heatspindle-soak-heatspindle 2" \
             "exclusive-pod heatspindle-exclusive-heatspindle 2" "daemonset-arm64 heatspindle-burn-in-heatspindle $cpus"; do
  set -- $entry
  use=$1 container=$run_id-$2 expected=$(( $3 < cpus ? $3 : cpus ))
  file="$work/$use.pod.yaml"
  played+=("$file")
  podman kube play --network none "$file" >/dev/null || { fail "$use: podman kube play"; continue; }
  list=$(wait_workers "$container" "$expected") || fail "$use: $expected pinned workers did not come up ($list)"
  sleep 0.3
  list=$(workers "$container")
  count=$(echo $list | wc -w)
  # Over one second, all workers at once: the CPU time they ran together, and
  # the least share any of them was runnable (see shares in container_lib.sh).
  before=$(for pid in $list; do cpu_ns "$pid"; done)
  sleep 1
  after=$(for pid in $list; do cpu_ns "$pid"; done)
  read -r total least < <(paste -d' ' <(echo "$before") <(echo "$after") |
    awk 'NR == 1 {least = 1e9} {ran += $3 - $1; r = ($3 + $4 - $1 - $2) / 1e9; if (r < least) least = r}
         END {printf "%.3f %.3f\n", ran / 1e9, least}')
  uid=$(awk '/^Uid/ {print $2}' "/proc/${list%% *}/status" 2>/dev/null)
  # Every worker spinning, and no more CPU time than the pod's CPU limit allows.
  if [ "$count" -eq "$expected" ] && at_least "$least" 0.8 &&
     at_least "$(awk -v e="$expected" 'BEGIN {print 1.1 * e}')" "$total" && [ "$uid" = 65534 ]; then
    pass "$use under kube play: $count workers as uid $uid, together $total CPUs busy, each runnable at least $least"
  else
    fail "$use: $count workers (want $expected), together $total CPUs busy, least runnable $least, uid '$uid'"
  fi
  # kube down: every worker ends at once (SIGTERM through tini), the pod goes.
  t0=$(date +%s.%N)
  podman kube down "$file" >/dev/null &
  down=$!
  for _ in $(seq 500); do gone $list && break; sleep 0.01; done
  ended=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
  wait "$down" || fail "$use: podman kube down"
  took=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
  if gone $list && between "$ended" 0 1 && ! podman container exists "$container"; then
    pass "$use: kube down ended every worker in ${ended}s, the pod in ${took}s"
  else
    fail "$use: after kube down ($took s), workers or the container are left, or ended late (${ended}s)"
  fi
done

echo "kubernetes tests: $failures failed"
[ "$failures" -eq 0 ]
