#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-packages.sh cmake ninja-build g++ pkg-config libicu-dev libgtest-dev binutils clang-tidy
cmake --preset native -DHEATSPINDLE_WERROR=ON
cmake --build --preset native
ctest --preset native
if ! run-clang-tidy -p build/native -quiet "$PWD/src/" >build/native/clang-tidy.log 2>&1; then
  grep -E 'error:|warning:' build/native/clang-tidy.log >&2 || cat build/native/clang-tidy.log >&2
  exit 1
fi
echo "clang-tidy: clean"
