#!/usr/bin/env bash
# Container tests: the image, run for real under podman, its effects read from
# the host's /proc. Every container is named for this run and removed by name
# at the end, also when a check fails.
#   tests/container_test.sh IMAGE_ARCHIVE VERSION
set -uo pipefail
archive=$1 version=$2
here=$(cd "$(dirname "$0")/.." && pwd)
export CONTAINERS_CONF="$here/packaging/container/containers.conf"
# Its containers run under a cgroup of the highest CPU weight, which other
# work on this machine does not take their CPUs from (weighted.sh): every
# podman command below runs where that is podman's parent for containers.
[ -n "${HEATSPINDLE_WEIGHTED_PODS:-}" ] || exec bash "$here/tests/weighted.sh" --pods -- bash "$0" "$@"
image="heatspindle:$version"
run_id="hs-ct-$$"
made=()
images=()
lists=()
scratch=
failures=0
# Under emulation (the QEMU guests set HEATSPINDLE_EMULATED=1) podman starts and
# stops containers several times slower, the guest kernel counts CPU time high
# and no build tools are at hand: the time bounds widen, the upper bounds on
# CPU time go, and the rebuild check is skipped, each said so.
emulated=${HEATSPINDLE_EMULATED:-}
stop_within=2 interrupt_after=3 gone_within=30 quota_ran_at_most=1.65 half_ran_at_most=0.6
if [ -n "$emulated" ]; then
  stop_within=8 interrupt_after=20 gone_within=120 quota_ran_at_most=1000 half_ran_at_most=1000
  echo "emulated: stop within ${stop_within}s, interrupt after ${interrupt_after}s, gone within ${gone_within}s, no upper bounds on CPU time"
fi
# Both images of the index; an emulated machine runs its own architecture's only.
architectures="amd64 arm64"
[ -z "$emulated" ] || architectures=$(dpkg --print-architecture)

cleanup() {
  for name in "${made[@]}"; do podman rm -f -t 0 "$name" >/dev/null 2>&1; done
  for name in "${lists[@]}"; do podman manifest rm "$name" >/dev/null 2>&1; done  # rmi would take its image
  for name in "${images[@]}"; do podman rmi "$name" >/dev/null 2>&1; done
  [ -z "$scratch" ] || rm -rf "$scratch"
}
trap cleanup EXIT

source "$here/tests/container_lib.sh"

if ! podman info >/dev/null 2>podman-info.err; then
  echo "FAIL: podman cannot run here: $(tail -n 3 podman-info.err)" >&2
  rm -f podman-info.err
  exit 1
fi
rm -f podman-info.err
# The archive is one OCI image index of linux/amd64 and linux/arm64. Each
# image is copied out of it by skopeo, under a name of this run, and run with
# its --arch (arm64 under QEMU user mode, through binfmt_misc).
# The archive's index and the emulator for its other architecture (an
# emulated machine has neither Python nor this tree's scripts, and runs its
# own architecture only).
if [ -z "$emulated" ]; then
  platforms=$(python3 - "$archive" <<'EOF'
import json, sys, tarfile
with tarfile.open(sys.argv[1]) as archive:
    (entry,) = json.load(archive.extractfile("index.json"))["manifests"]
    index = json.load(archive.extractfile("blobs/" + entry["digest"].replace(":", "/")))
    print(" ".join(m["platform"]["os"] + "/" + m["platform"]["architecture"] for m in index["manifests"]))
EOF
  ) || { echo "FAIL: $archive holds no image index" >&2; exit 1; }
  [ "$platforms" = "linux/amd64 linux/arm64" ] && pass "$(basename "$archive"): an index of $platforms" ||
    fail "$(basename "$archive") lists '$platforms', not linux/amd64 linux/arm64"
  "$here/scripts/ensure-binfmt.sh" || fail "arm64 images cannot run here"
fi

cpus=$(nproc)
last=$((cpus - 1))

# Sets n to this run's name for a container, and remembers it for the cleanup.
name() { n="$run_id-$architecture-$1"; made+=("$n"); }
# Starts a detached container: start NAME podman-options... -- arguments...
start() {
  local n=$1; shift
  local options=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  podman run -d --arch "$architecture" --name "$n" "${options[@]}" "$image" "$@" >/dev/null
}

for architecture in $architectures; do
  image="localhost/$run_id:$version-$architecture"
  images+=("$image")
  if ! out=$(skopeo copy --quiet --override-arch "$architecture" "oci-archive:$archive" "containers-storage:$image" 2>&1); then
    fail "$architecture: skopeo cannot copy its image out of the archive: $out"
    continue
  fi
  [ "$(podman image inspect --format '{{.Architecture}}' "$image")" = "$architecture" ] ||
    fail "$architecture: the index gave an image of $(podman image inspect --format '{{.Architecture}}' "$image")"
  echo "== linux/$architecture"

  # --cpus 1.5: count all starts exactly two workers, each on a CPU of its own, busy.
  if [ "$cpus" -ge 2 ]; then
    name quota
    start "$n" --cpus 1.5 -- count all
    list=$(wait_workers "$n" 2) || fail "quota: two pinned workers did not come up ($list)"
    sleep 0.5
    list=$(workers "$n")
    set -- $list
    if [ $# -ne 2 ]; then
      fail "quota: $# workers, not 2"
    elif [ "$(allowed "$1")" = "$(allowed "$2")" ]; then
      fail "quota: both workers on CPU $(allowed "$1")"
    else
      read -r ran1 b1 <<<"$(shares "$1" 1)"
      read -r ran2 b2 <<<"$(shares "$2" 1)"
      at_least "$b1" 0.5 && at_least "$b2" 0.5 && at_least "$quota_ran_at_most" "$(awk -v a="$ran1" -v b="$ran2" 'BEGIN {print a + b}')" &&
        pass "--cpus 1.5: 2 workers on CPUs $(allowed "$1"),$(allowed "$2"), ran $ran1 $ran2, busy $b1 $b2" ||
        fail "quota: workers ran $ran1 $ran2, busy $b1 $b2"
    fi
    podman rm -f -t 0 "$n" >/dev/null
  else
    echo "FAIL: the quota test needs 2 CPUs, this machine has $cpus" >&2; failures=$((failures + 1))
  fi

  # --cpuset-cpus of two CPUs without CPU 0: count all loads exactly those two,
  # core 1 the higher one, core 2 is no valid core.
  if [ "$cpus" -ge 3 ]; then low=$((cpus - 2)); set_list="$low,$last"; else low=$last; set_list="$last"; fi
  size=$(( cpus >= 3 ? 2 : 1 ))
  name cpuset
  start "$n" --cpuset-cpus "$set_list" -- count all
  list=$(wait_workers "$n" "$size") || fail "cpuset: workers did not come up ($list)"
  got=$(for pid in $list; do allowed "$pid"; done | sort -n | paste -sd,)
  b=$(for pid in $list; do busy "$pid" 0.5; done | sort -n | awk 'NR == 1')
  [ "$got" = "$set_list" ] && at_least "$b" 0.9 && pass "--cpuset-cpus $set_list: count all on $got, least busy $b" ||
    fail "cpuset: count all on '$got' (want $set_list), least busy $b"
  podman rm -f -t 0 "$n" >/dev/null
  if [ "$size" -eq 2 ]; then
    name cpuset-core
    start "$n" --cpuset-cpus "$set_list" -- core 1
    # core 1 makes tini's child the worker itself.
    for _ in $(seq 100); do
      worker=$(children "$(init_pid "$n")")
      [ -n "$worker" ] && [ "$(allowed "$worker")" = "$last" ] && break
      sleep 0.05
    done
    [ "$(allowed "$worker")" = "$last" ] && pass "--cpuset-cpus $set_list: core 1 on CPU $last" ||
      fail "cpuset: core 1 on '$(allowed "$worker")', want $last"
    podman rm -f -t 0 "$n" >/dev/null
  fi
  name cpuset-bad
  out=$(podman run --arch "$architecture" --name "$n" --cpuset-cpus "$set_list" "$image" core "$size" 2>&1)
  status=$?
  [ "$status" -eq 254 ] && [ "$out" = "No valid core, exit." ] && pass "--cpuset-cpus $set_list: core $size is no valid core (254)" ||
    fail "cpuset: core $size gave $status '$out'"

  # --cpus 0.5 on one CPU: about half of it busy, the way to a partial load.
  name half
  start "$n" --cpus 0.5 --cpuset-cpus "$last" -- count all
  list=$(wait_workers "$n" 1) || fail "half: no worker"
  read -r ran b <<<"$(shares "$list" 3)"
  at_least "$half_ran_at_most" "$ran" && at_least "$b" 0.4 && pass "--cpus 0.5 --cpuset-cpus $last: CPU $last ran $ran, busy $b" ||
    fail "half: ran $ran (want at most 0.6), busy $b (want at least 0.4)"
  podman rm -f -t 0 "$n" >/dev/null

  # podman stop: SIGTERM reaches every worker through tini, at once.
  name stop
  start "$n" --cpuset-cpus "$set_list" -- count all
  list=$(wait_workers "$n" "$size")
  t0=$(date +%s.%N)
  podman stop -t 10 "$n" >/dev/null
  t1=$(date +%s.%N)
  code=$(podman inspect --format '{{.State.ExitCode}}' "$n")
  took=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
  sleep 0.2
  between "$took" 0 "$stop_within" && [ "$code" -eq 143 ] && gone $list &&
    pass "podman stop: ended in ${took}s, status $code (SIGTERM), no worker left" ||
    fail "stop: took ${took}s, status $code, workers left: $(for p in $list; do [ -e /proc/$p ] && echo $p; done)"
  podman rm -f -t 0 "$n" >/dev/null

  # timeout -s INT on an attached podman run: SIGINT is passed on and ends it all.
  # --foreground: timeout signals podman alone. Without it timeout signals its
  # whole process group too, which takes along the `runc kill` that podman has
  # just started to pass the signal on, and the container keeps running.
  name interrupt
  timeout --foreground -s INT "$interrupt_after" podman run --arch "$architecture" --rm --name "$n" --cpuset-cpus "$last" "$image" count all >/dev/null 2>&1 &
  client=$!
  list=$(wait_workers "$n" 1)
  wait "$client"
  interrupted_at=$SECONDS
  # The workers' ends and podman's --rm (its cleanup process, once the client
  # has gone) take a moment, on a loaded host seconds: wait for them.
  until { ! podman container exists "$n" && gone $list; } || [ "$SECONDS" -ge $((interrupted_at + gone_within)) ]; do
    sleep 0.05
  done
  if ! podman container exists "$n" && gone $list && [ -n "$list" ]; then
    pass "timeout --foreground -s INT $interrupt_after podman run --rm: container and worker gone $((SECONDS - interrupted_at)) s after the client"
  else
    fail "interrupt: container left or workers ($list) left"
  fi

  # Culture in the image: ICU is there.
  name turkish
  start "$n" --cpuset-cpus "$last" -e LANG=tr_TR.UTF-8 -- COUNT ALL
  list=$(wait_workers "$n" 1) && [ "$(allowed "$list")" = "$last" ] && pass "LANG=tr_TR.UTF-8: COUNT ALL loads CPU $last" ||
    fail "turkish: COUNT ALL gave no pinned worker"
  podman rm -f -t 0 "$n" >/dev/null
  # Collation data: the fullwidth ａｌｌ equals "all" once case and width are set aside.
  name collation
  start "$n" --cpuset-cpus "$last" -e LANG=de_DE.UTF-8 -- count "$(printf '\357\275\201\357\275\214\357\275\214')"
  list=$(wait_workers "$n" 1) && pass "LANG=de_DE.UTF-8: count ａｌｌ (fullwidth) is count all" ||
    fail "collation: count ａｌｌ gave no worker"
  podman rm -f -t 0 "$n" >/dev/null
  minus=$(printf '\342\210\222')  # U+2212
  name swedish
  out=$(podman run --arch "$architecture" --name "$n" -e LANG=sv_SE.UTF-8 "$image" cores "${minus}1" 2>&1)
  status=$?
  [ "$status" -eq 0 ] && [ "$out" = "No valid core, exit." ] &&
    pass "LANG=sv_SE.UTF-8: cores ${minus}1 reaches its worker with U+2212, which refuses it" ||
    fail "swedish: status $status '$out'"
  name root-culture
  out=$(podman run --arch "$architecture" --name "$n" -e LANG=C.UTF-8 "$image" cores "${minus}1" 2>&1)
  [ "$out" = "Unknown core number \"${minus}1\", ignore it.
No valid core, exit." ] || fail "root culture: '$out'"

  # Restricted: read-only root, no capabilities, no new privileges, user 65534.
  name restricted
  start "$n" --read-only --cap-drop ALL --security-opt no-new-privileges --cpuset-cpus "$last" -- count all
  list=$(wait_workers "$n" 1)
  uid=$(awk '/^Uid/ {print $2}' "/proc/$list/status" 2>/dev/null)
  b=$(busy "$list" 0.5)
  [ "$(allowed "$list")" = "$last" ] && [ "$uid" = 65534 ] && at_least "$b" 0.9 &&
    pass "--read-only --cap-drop ALL --security-opt no-new-privileges: worker of uid $uid on CPU $last, busy $b" ||
    fail "restricted: worker '$list' uid '$uid' busy '$b'"
  podman rm -f -t 0 "$n" >/dev/null

  # heatspindle-soak, as the Kubernetes uses run it: a short soak of one CPU
  # passes (status 0) and prints its summary; one whose worker crashes
  # (SIGSEGV, this container's own, by its pid on the host) fails with 1,
  # naming the end (one killed from outside would be disturbed: status 4).
  # The passing soak judges by thresholds that a loaded test machine holds:
  # what is checked is that the image runs, pins and judges.
  soak_entry='["/usr/bin/tini", "-g", "--", "/usr/bin/heatspindle-soak"]'
  name soak-pass
  out=$(podman run --arch "$architecture" --name "$n" --cpuset-cpus "$last" --entrypoint "$soak_entry" "$image" --min-busy 20 --max-drop 80 4s count 1 2>&1)
  status=$?
  [ "$status" -eq 0 ] && [[ $out == *"Verdict: PASS"* ]] &&
    pass "heatspindle-soak --min-busy 20 --max-drop 80 4s count 1: status 0, '$(grep -m 1 'Verdict: ' <<<"$out")'" || fail "soak: status $status '$out'"
  podman rm -f -t 0 "$n" >/dev/null
  name soak-killed
  start "$n" --cpuset-cpus "$last" --entrypoint "$soak_entry" -- 60s count 1
  list=$(wait_workers "$n" 1) || fail "soak-killed: no worker ($list)"
  # Killed once the soak watches it; under emulation its start can take seconds.
  wait_soaking "$n" 60
  for pid in $list; do kill -SEGV "$pid"; done
  code=$(timeout 60 podman wait "$n") || code="none within 60 s"
  out=$(podman logs "$n" 2>&1)
  [ "$code" = 1 ] && [[ $out == *"Verdict: FAIL"* ]] && [[ $out == *ended* ]] &&
    pass "heatspindle-soak 60s count 1, its worker crashed: status $code, '$(grep -m 1 'ended' <<<"$out")'" ||
    fail "soak-killed: status $code '$out'"
  podman rm -f -t 0 "$n" >/dev/null

  # No source label unless the build was given one (HEATSPINDLE_SOURCE_URL).
  label=$(podman image inspect --format '{{index .Labels "org.opencontainers.image.source"}}' "$image")
  case $label in
    *example.invalid*) fail "source label '$label' is a placeholder" ;;
    *) pass "source label: '${label/<no value>/}' (none unless HEATSPINDLE_SOURCE_URL is set)" ;;
  esac

done

# Reproducible: two clean clones of this commit in different folders give the
# same images and the same archives, byte for byte.
if [ -n "$emulated" ]; then
  echo "skipped under emulation: the rebuild from two clean clones (no build tools here)"
else
  repro_image="localhost/$run_id-repro:$version"
  lists+=("$repro_image")
  images+=("$repro_image-amd64" "$repro_image-arm64")
  scratch=$(mktemp -d)
  digests=()
  ids() { podman image inspect --format '{{.Id}}' "$1-amd64" "$1-arm64" | paste -sd' '; }
  for place in "$scratch/a/heatspindle" "$scratch/elsewhere/deeper/hs"; do
    if git clone --quiet "$here" "$place" &&
       cmake -S "$place" -B "$place/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHEATSPINDLE_TESTS=OFF >/dev/null &&
       HEATSPINDLE_IMAGE="$repro_image" cmake --build "$place/build" --target image >"$place.log" 2>&1; then
      digests+=("$(ids "$repro_image") $(cd "$place/build/packages" && sha256sum ./*.tar | tr '\n' ' ')")
    else
      fail "reproducible: the build in $place failed: $(tail -n 5 "$place.log" 2>/dev/null)"
    fi
  done
  if [ ${#digests[@]} -eq 2 ] && [ "${digests[0]}" = "${digests[1]}" ]; then
    read -r amd64_id arm64_id _ <<<"${digests[0]}"
    pass "two clean clones in different folders: images $amd64_id (amd64) $arm64_id (arm64), archives alike"
    [ "$(ids "localhost/$run_id:$version" 2>/dev/null)" = "$amd64_id $arm64_id" ] &&
      echo "   (and so are the images under test)" || echo "   (the images under test were built from another tree)"
  else
    fail "reproducible: the two builds differ: ${digests[*]}"
  fi
  # A rebuild after a podman load of its own archives: each names its image
  # as the index is named, which leaves an image of IMAGE-ARCH's ID, no list,
  # under that name. The rebuild succeeds, with the first build's images and
  # archives.
  if [ ${#digests[@]} -eq 2 ]; then
    images+=("$repro_image")  # a load's image keeps it when a rebuild fails
    for loaded in "heatspindle-$version-image.tar" "heatspindle-$version-docker.tar"; do
      list_id=$(podman images -q --no-trunc --filter reference="$repro_image")
      if ! out=$(podman load -q -i "$place/build/packages/$loaded" 2>&1) || podman manifest exists "$repro_image" 2>/dev/null; then
        fail "podman load -i $loaded left no image under $repro_image: $out"
        continue
      fi
      podman manifest rm "${list_id#sha256:}" >/dev/null 2>&1  # the build's list, whose name the load took
      if HEATSPINDLE_IMAGE="$repro_image" cmake --build "$place/build" --target image >"$place.log" 2>&1; then
        again="$(ids "$repro_image") $(cd "$place/build/packages" && sha256sum ./*.tar | tr '\n' ' ')"
        [ "$again" = "${digests[1]}" ] && pass "rebuilt after podman load -i $loaded: the same images and archives" ||
          fail "rebuilt after podman load -i $loaded: $again, not ${digests[1]}"
      else
        fail "the rebuild after podman load -i $loaded failed: $(grep -e '^Error: ' -e '^build-image.sh: ' "$place.log" || tail -n 3 "$place.log")"
      fi
    done
  fi
  rm -rf "$scratch"
fi

echo "container tests: $failures failed"
[ "$failures" -eq 0 ]
