#!/usr/bin/env bash
# Installs what is missing, builds both programs with warnings as errors and
# runs every test: the Linux build natively, the Windows build under Wine.
#   ./test.sh             every stage, in the order below
#   ./test.sh STAGE...    only the stages named (still in that order), each
#                         with the builds it needs
# The stages are listed in CONTRIBUTING.md ("What ./test.sh builds and runs").
set -euo pipefail
cd "$(dirname "$0")"

stages=(format native tidy asan fuzz windows arm64 packages bench container kubernetes slurm vm)
for name in "$@"; do
  if [[ " ${stages[*]} " != *" $name "* ]]; then
    echo "test.sh: no stage '$name'; the stages: ${stages[*]}" >&2
    exit 2
  fi
done

scripts/ensure-packages.sh scripts/packages-run.txt scripts/packages-test.txt

# build PRESET: configures and builds PRESET, once a run.
built=" "
build() {
  if [[ $built == *" $1 "* ]]; then return 0; fi
  if [ "$1" = fuzz ]; then
    cmake --preset fuzz
  else
    cmake --preset "$1" -DHEATSPINDLE_WERROR=ON
  fi
  cmake --build --preset "$1"
  built+="$1 "
}

# The OCI image from the native build, once a run.
version=$(sed -n 's/^project(Heatspindle VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
image=build/native/packages/heatspindle-$version-image.tar
image_built=
build_image() {
  build native
  if [ -n "$image_built" ]; then return 0; fi
  cmake --build --preset native --target image
  image_built=yes
}

stage_format() {
  clang-format --dry-run --Werror $(git ls-files '*.cc' '*.h')
  echo "clang-format: clean"
}

stage_native() {
  build native
  ctest --preset native
}

stage_tidy() {
  build native
  # GCC's own warning options in the build's commands (one file's
  # -Wno-maybe-uninitialized) are no clang options: not a finding.
  if ! run-clang-tidy -p build/native -quiet -extra-arg=-Wno-unknown-warning-option "$PWD/src/" \
    >build/native/clang-tidy.log 2>&1; then
    grep -E 'error:|warning:' build/native/clang-tidy.log >&2 || cat build/native/clang-tidy.log >&2
    exit 1
  fi
  echo "clang-tidy: clean"
}

# The same suites under AddressSanitizer and UndefinedBehaviorSanitizer.
stage_asan() {
  build asan
  ctest --preset asan
}

# The front end's fuzz targets, for a bounded time each; any finding fails.
stage_fuzz() {
  build fuzz
  ctest --preset fuzz
}

stage_windows() {
  build windows
  ctest --preset windows
}

# The aarch64 build: its unit and end-to-end suites as aarch64 processes
# under QEMU user mode (binfmt_misc), and the load loop's object code. No
# benchmarks: under emulation they would time QEMU.
stage_arm64() {
  scripts/ensure-binfmt.sh
  build linux-arm64
  file build/linux-arm64/Heatspindle
  ctest --preset linux-arm64
}

# The packages, installed into scratch places and run from there: the Linux
# ones, the aarch64 .deb and the Windows .zip.
stage_packages() {
  build native
  build windows
  build linux-arm64
  tests/package_test.sh
}

# The benchmarks in a short smoke mode: they must keep working; no timing is
# asserted. The whole-program one also runs the Windows build under Wine.
stage_bench() {
  build native
  build windows
  python3 bench/whole_program.py --smoke --json build/bench-smoke.json
  python3 bench/soak_cost.py --smoke --json build/soak-cost-smoke.json
}

# The OCI image, built offline, then run for real under podman: the container
# tests, and the Kubernetes manifests (rendered, checked against the API
# schema, played as pods).
stage_container() {
  build_image
  tests/container_test.sh "$image" "$version"
}

stage_kubernetes() {
  build_image
  tests/kubernetes_test.sh "$image" "$version" build/native/kubernetes-checks
}

# The Slurm burn-in (deploy/slurm) on a real Slurm of Debian's packages: a
# controller and three nodes in namespaces of this machine.
stage_slurm() {
  build native
  tests/slurm_test.sh
}

# The end-to-end suite, the systemd, cgroup v2 and SMT checks, the soak's
# peer and rate rules against a slowed vCPU, a soak whose guest resets
# under it, and machine checks put into a vCPU's bank, in QEMU guests booting Debian 12's kernel 6.1 (tests/vm/run.sh
# runs every shape). The guest is built on first use and kept outside the clone.
stage_vm() {
  build native
  HEATSPINDLE_VM_CACHE=${HEATSPINDLE_VM_CACHE:-${XDG_CACHE_HOME:-${HOME:-$PWD/build}/.cache}/heatspindle-vm} tests/vm/run.sh v2 smt peer reset mce
}

for name in "${stages[@]}"; do
  if [ $# -eq 0 ] || [[ " $* " == *" $name "* ]]; then
    "stage_$name"
  fi
done
