#!/usr/bin/env bash
# Installs what is missing, builds both programs with warnings as errors and
# runs every test: the Linux build natively, the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-packages.sh scripts/packages-run.txt scripts/packages-test.txt

clang-format --dry-run --Werror $(git ls-files '*.cc' '*.h')
echo "clang-format: clean"

cmake --preset native -DHEATSPINDLE_WERROR=ON
cmake --build --preset native
ctest --preset native

if ! run-clang-tidy -p build/native -quiet "$PWD/src/" >build/native/clang-tidy.log 2>&1; then
  grep -E 'error:|warning:' build/native/clang-tidy.log >&2 || cat build/native/clang-tidy.log >&2
  exit 1
fi
echo "clang-tidy: clean"

# The same suites under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --preset asan -DHEATSPINDLE_WERROR=ON
cmake --build --preset asan
ctest --preset asan

# The front end's fuzz targets, for a bounded time each; any finding fails.
cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz

cmake --preset windows -DHEATSPINDLE_WERROR=ON
cmake --build --preset windows
ctest --preset windows

# The aarch64 build: its unit and end-to-end suites as aarch64 processes
# under QEMU user mode (binfmt_misc), and the load loop's object code. No
# benchmarks: under emulation they would time QEMU.
scripts/ensure-binfmt.sh
cmake --preset linux-arm64 -DHEATSPINDLE_WERROR=ON
cmake --build --preset linux-arm64
file build/linux-arm64/Heatspindle
ctest --preset linux-arm64

# The packages, installed into scratch places and run from there.
tests/package_test.sh

# The benchmarks in a short smoke mode: they must keep working; no timing is asserted.
python3 bench/whole_program.py --smoke --json build/bench-smoke.json
python3 bench/soak_cost.py --smoke --json build/soak-cost-smoke.json

# The OCI image, built offline, then run for real under podman: the container
# tests and the Kubernetes manifests (rendered, checked against the API schema,
# played as pods).
version=$(sed -n 's/^project(Heatspindle VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
cmake --build --preset native --target image
tests/container_test.sh "build/native/packages/heatspindle-$version-image.tar" "$version"
tests/kubernetes_test.sh "build/native/packages/heatspindle-$version-image.tar" "$version" build/native/kubernetes-checks

# The end-to-end suite, the systemd, cgroup v2 and SMT checks, the soak's
# peer and rate rules against a slowed vCPU, and a soak whose guest resets
# under it, in QEMU guests booting Debian 12's kernel 6.1 (tests/vm/run.sh
# runs every shape). The guest is built on first use and kept outside the clone.
HEATSPINDLE_VM_CACHE=${HEATSPINDLE_VM_CACHE:-${XDG_CACHE_HOME:-${HOME:-$PWD/build}/.cache}/heatspindle-vm} tests/vm/run.sh v2 smt peer reset
