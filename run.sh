#!/usr/bin/env bash
# Runs Heatspindle with the given arguments, building it first when needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/ensure-packages.sh" "$here/scripts/packages-run.txt"
if [ ! -f "$here/build/native/build.ninja" ]; then
  cmake -S "$here" --preset native >/dev/null
fi
if ! log=$(cmake --build "$here/build/native" --target Heatspindle 2>&1); then
  echo "$log" >&2
  exit 1
fi
exec "$here/build/native/Heatspindle" "$@"
