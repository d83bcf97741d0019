#!/usr/bin/env bash
# Builds the image heatspindle:VERSION from a built program, offline, and
# saves it as an OCI archive.
#   build-image.sh PROGRAM OUTPUT_DIR VERSION SOURCE_DIR SOURCE_URL
# The root file system is staged from this machine's files: the program, the
# libraries it and ICU load (found with ldd), ICU's data and Debian's static
# tini. podman builds FROM scratch, so nothing is pulled.
set -euo pipefail
program=$1 output=$2 version=$3 source_dir=$4 source_url=$5
revision=$(git -C "$source_dir" rev-parse HEAD 2>/dev/null || echo unknown)
here=$(cd "$(dirname "$0")" && pwd)
export CONTAINERS_CONF="$here/containers.conf"

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
rootfs="$context/rootfs"
mkdir -p "$rootfs/usr/bin" "$rootfs/tmp"
chmod 1777 "$rootfs/tmp"
install -m 0755 "$program" "$rootfs/usr/bin/Heatspindle"
install -m 0755 /usr/bin/tini-static "$rootfs/usr/bin/tini"

# The program links only the C library; ICU is opened by name at run time
# (its soname's version is the one the program was built against).
icu_version=$(sed -n 's/^#define U_ICU_VERSION_SHORT "\([0-9]*\)"/\1/p' /usr/include/unicode/uvernum.h)
libraries=("$program")
for name in libicuuc libicui18n libicudata; do
  libraries+=("$(ldconfig -p | awk -v n="$name.so.$icu_version" '$1 == n {print $NF; exit}')")
done
copy() {  # a library under the path the loader looks it up by, symlinks resolved
  local path=$1
  mkdir -p "$rootfs$(dirname "$path")"
  cp -L "$path" "$rootfs$path"
}
for library in "${libraries[@]}"; do
  [ "$library" = "$program" ] || copy "$library"
  ldd "$library" | awk '/=>/ {print $3} /^\t\/lib/ {print $1}' | while read -r dependency; do
    [ -n "$dependency" ] && [ -e "$dependency" ] && copy "$dependency"
  done
done

cp "$here/Containerfile" "$context/Containerfile"
podman build --pull=never --network none --quiet \
  --build-arg VERSION="$version" --build-arg REVISION="$revision" --build-arg SOURCE="$source_url" \
  --tag "heatspindle:$version" --file "$context/Containerfile" "$context" >/dev/null
mkdir -p "$output"
archive="$output/heatspindle-$version-image.tar"
rm -f "$archive"
podman save --format oci-archive --output "$archive" "heatspindle:$version"
echo "heatspindle:$version: $(podman image inspect --format '{{.Size}}' "heatspindle:$version") bytes, archive $(stat -c %s "$archive") bytes: $archive"
