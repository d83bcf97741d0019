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
# ICU's data without what the program never asks ICU for: the program uses
# casing, collation and the number format's symbols (which read the locales,
# numbering systems and currency data), never codepage converters, break
# iterators, transliterators, time zones, or the names of languages, regions
# and units. The rest is packed back into a libicudata of the same soname with
# ICU's own tools (icupkg, genccode).
trim_icu_data() {
  local library=$1 target=$2 work="$context/icu" name
  mkdir -p "$work/trimmed"
  name=$(nm -D --defined-only "$library" | awk '/_dat$/ {print $3; exit}')  # icudt72_dat
  objcopy -O binary --only-section=.rodata "$library" "$work/${name%_dat}l.dat"
  # The data must start the section: ICU's data header (0xda27 at byte 2).
  [ "$(od -An -tx1 -j2 -N2 "$work/${name%_dat}l.dat" | tr -d ' ')" = "da27" ] || return 0
  icupkg -l "$work/${name%_dat}l.dat" |
    grep -E '^(zone|unit|lang|region|brkitr|translit|rbnf)/|\.cnv$|^(unames\.icu|confusables\.cfu|cnvalias\.icu|zoneinfo64\.res|timezoneTypes\.res|metaZones\.res|windowsZones\.res)$' \
    >"$work/remove.txt"
  icupkg -r "$work/remove.txt" "$work/${name%_dat}l.dat" "$work/trimmed/${name%_dat}l.dat"
  genccode -e "${name%_dat}" -a gcc -d "$work" "$work/trimmed/${name%_dat}l.dat" >/dev/null
  gcc -shared -nostdlib -Wl,-soname,"$(basename "$library")" -o "$target" "$work/${name%_dat}l_dat.S"
  strip "$target"
}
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

trim_icu_data "${libraries[3]}" "$rootfs${libraries[3]}"

cp "$here/Containerfile" "$context/Containerfile"
podman build --pull=never --network none --quiet \
  --build-arg VERSION="$version" --build-arg REVISION="$revision" --build-arg SOURCE="$source_url" \
  --tag "heatspindle:$version" --file "$context/Containerfile" "$context" >/dev/null
mkdir -p "$output"
archive="$output/heatspindle-$version-image.tar"
rm -f "$archive"
podman save --format oci-archive --output "$archive" "heatspindle:$version"
echo "heatspindle:$version: $(podman image inspect --format '{{.Size}}' "heatspindle:$version") bytes, archive $(stat -c %s "$archive") bytes: $archive"
