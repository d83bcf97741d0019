#!/usr/bin/env bash
# Runs Heatspindle with the given arguments, building it first when needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/ensure-packages.sh" "$here/scripts/packages-run.txt"
# A first configure leaves the tests out: they need tools that running the
# program does not (Python, GoogleTest). The preset turns them on again, as
# ./test.sh and any "cmake --preset native" configure.
if [ ! -f "$here/build/native/build.ninja" ]; then
  cmake -S "$here" --preset native -DHEATSPINDLE_TESTS=OFF >/dev/null
fi
if ! log=$(cmake --build "$here/build/native" --target Heatspindle 2>&1); then
  echo "$log" >&2
  exit 1
fi
exec "$here/build/native/Heatspindle" "$@"
