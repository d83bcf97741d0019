#!/usr/bin/env bash
# Builds the image heatspindle:VERSION from a built program, offline, and
# saves it as an OCI archive and as a docker-archive.
#   build-image.sh PROGRAM SOAK_TIMER OUTPUT_DIR VERSION SOURCE_DIR [SOURCE_URL]
# The root file system is staged from this machine's files: the program and
# the soak timer (stripped), the libraries they and ICU load (found with ldd),
# ICU's data, Debian's static tini, the licence text of every Debian package a
# file comes from and an SBOM (CycloneDX) that lists those packages. podman
# builds FROM scratch, so nothing is pulled.
#
# Reproducible: file times, the image's creation time and the SBOM's date are
# SOURCE_DATE_EPOCH (by default the commit's time), files are staged with
# fixed modes and no path of the build, so one commit built with the same
# Debian packages gives the same image digest and archive bytes anywhere.
#
# HEATSPINDLE_IMAGE names the image (default heatspindle:VERSION);
# HEATSPINDLE_STAGE_ONLY=DIR stages the root file system into DIR and stops.
#
# Every step's output is read whole before it is looked at: a reader that
# quits early would kill its writer with SIGPIPE, and pipefail would stop the
# build at random.
set -Eeuo pipefail
trap 'echo "build-image.sh: line $LINENO: \"$BASH_COMMAND\" failed (status $?)" >&2' ERR
die() {
  echo "build-image.sh: $*" >&2
  exit 1
}
umask 022
[ $# -ge 5 ] || die "usage: build-image.sh PROGRAM SOAK_TIMER OUTPUT_DIR VERSION SOURCE_DIR [SOURCE_URL]"
program=$1 soak=$2 output=$3 version=$4 source_dir=$5 source_url=${6:-}
revision=$(git -C "$source_dir" rev-parse HEAD 2>/dev/null) || revision=unknown
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) ||
    die "$source_dir is no git checkout: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH
image=${HEATSPINDLE_IMAGE:-heatspindle:$version}
here=$(cd "$(dirname "$0")" && pwd)
export CONTAINERS_CONF="$here/containers.conf"

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
rootfs="$context/rootfs"
mkdir -p "$rootfs/usr/bin" "$rootfs/tmp" "$rootfs/usr/share/doc/heatspindle"
chmod 1777 "$rootfs/tmp"
install -m 0755 "$program" "$rootfs/usr/bin/Heatspindle"
install -m 0755 "$soak" "$rootfs/usr/bin/heatspindle-soak"
strip --strip-all "$rootfs/usr/bin/Heatspindle" "$rootfs/usr/bin/heatspindle-soak"
install -m 0755 /usr/bin/tini-static "$rootfs/usr/bin/tini"
install -m 0644 "$source_dir/LICENSE" "$rootfs/usr/share/doc/heatspindle/copyright"
shipped=(/usr/bin/tini-static)  # the files taken from Debian packages

# The libraries a file loads, as ldd names them; a library the loader cannot
# find stops the build with its name (an image without it could not start).
dependencies() {
  local answer line
  answer=$(ldd "$1") || die "ldd cannot read $1"
  while IFS= read -r line; do
    line=${line#"${line%%[![:space:]]*}"}
    case $line in
      *"=> not found"*) die "$1 needs ${line%% =>*}, which the loader cannot find" ;;
      *"=> /"*) line=${line#*=> } && echo "${line%% (*}" ;;
      /*) echo "${line%% (*}" ;;
    esac
  done <<<"$answer"
}
copy() {  # a library under the path the loader looks it up by, symlinks resolved
  local path=$1
  mkdir -p "$rootfs$(dirname "$path")"
  cp -L "$path" "$rootfs$path"  # its mode as installed (the loader must stay executable)
  shipped+=("$path")
}

# The program links only the C library; ICU is opened by name at run time
# (its soname's version is the one the program was built against).
icu_version=$(sed -n 's/^#define U_ICU_VERSION_SHORT "\([0-9]*\)"/\1/p' /usr/include/unicode/uvernum.h)
[ -n "$icu_version" ] || die "no ICU version in /usr/include/unicode/uvernum.h"
cache=$(ldconfig -p)
libraries=("$program" "$soak")
for name in libicuuc libicui18n libicudata; do
  path=$(awk -v n="$name.so.$icu_version" '$1 == n && !found {print $NF; found = 1}' <<<"$cache")
  [ -n "$path" ] || die "$name.so.$icu_version is not in the loader's cache (ldconfig -p)"
  libraries+=("$path")
done
for library in "${libraries[@]}"; do
  [ "$library" = "$program" ] || [ "$library" = "$soak" ] || copy "$library"
  needed=$(dependencies "$library")
  while read -r dependency; do
    if [ -n "$dependency" ]; then copy "$dependency"; fi
  done <<<"$needed"
done

# ICU's data without what the program never asks ICU for: the program uses
# casing, collation and the number format's symbols (which read the locales,
# numbering systems and currency data), never codepage converters, break
# iterators, transliterators, time zones, or the names of languages, regions
# and units. The rest is packed back into a libicudata of the same soname with
# ICU's own tools (icupkg, genccode), in the work folder by relative names so
# that no path of this build ends up in it.
trim_icu_data() {
  local library=$1 target=$2 work="$context/icu" symbols name listing
  mkdir -p "$work/trimmed"
  symbols=$(nm -D --defined-only "$library")
  name=$(awk '/_dat$/ && !found {print $3; found = 1}' <<<"$symbols")  # icudt72_dat
  [ -n "$name" ] || die "no ICU data symbol (…_dat) in $library"
  name=${name%_dat}
  objcopy -O binary --only-section=.rodata "$library" "$work/${name}l.dat"
  # The data must start the section: ICU's data header (0xda27 at byte 2).
  if [ "$(od -An -tx1 -j2 -N2 "$work/${name}l.dat")" != " da 27" ]; then
    echo "build-image.sh: $library is not laid out as expected; its data is shipped whole" >&2
    return 0
  fi
  listing=$(icupkg -l "$work/${name}l.dat")
  awk '/^(zone|unit|lang|region|brkitr|translit|rbnf)\/|\.cnv$|^(unames\.icu|confusables\.cfu|cnvalias\.icu|zoneinfo64\.res|timezoneTypes\.res|metaZones\.res|windowsZones\.res)$/' \
    <<<"$listing" >"$work/remove.txt"
  (
    cd "$work"
    icupkg -r remove.txt "${name}l.dat" "trimmed/${name}l.dat"
    genccode -e "$name" -a gcc -d . "trimmed/${name}l.dat" >/dev/null
    gcc -shared -nostdlib -Wl,-soname,"$(basename "$library")" -o trimmed.so "${name}l_dat.S"
    strip trimmed.so
  )
  install -m 0644 "$work/trimmed.so" "$target"
}
trim_icu_data "${libraries[4]}" "$rootfs${libraries[4]}"

# The Debian package a file comes from (merged /usr: dpkg may know it by its
# /lib or its /usr/lib name).
package_of() {
  local path=$1 candidate answer
  for candidate in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
    answer=$(dpkg -S "$candidate" 2>/dev/null) || continue
    answer=$(awk -F': ' '!/^diversion/ && !found {print $1; found = 1}' <<<"$answer")
    [ -n "$answer" ] && echo "${answer%%,*}" && return 0
  done
  die "no Debian package ships $path: its licence is unknown"
}
# The C++ runtime is linked into the program and the timer, from the compiler's packages.
program_needs=$(dependencies "$program")
if [[ $program_needs != *libstdc++* ]]; then
  for archive in libstdc++.a libgcc.a libgcc_eh.a; do shipped+=("$(g++ -print-file-name="$archive")"); done
fi
packages=()
for path in "${shipped[@]}"; do packages+=("$(package_of "$path")"); done
sorted=$(printf '%s\n' "${packages[@]}" | LC_ALL=C sort -u)
mapfile -t packages <<<"$sorted"

# The licence texts and the SBOM.
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
components=("    {\"type\": \"application\", \"name\": \"heatspindle\", \"version\": \"$version\", \"licenses\": [{\"license\": {\"id\": \"MIT\"}}]}")
for package in "${packages[@]}"; do
  name=${package%%:*}
  mkdir -p "$rootfs/usr/share/doc/$name"
  [ -f "/usr/share/doc/$name/copyright" ] || die "$package has no /usr/share/doc/$name/copyright"
  install -m 0644 "/usr/share/doc/$name/copyright" "$rootfs/usr/share/doc/$name/copyright"
  fields=$(dpkg-query -W -f '${Version} ${Architecture}' "$package")
  package_version=${fields% *} architecture=${fields##* }
  purl="pkg:deb/debian/$name@${package_version//+/%2B}?arch=$architecture"
  components+=("    {\"type\": \"library\", \"name\": \"$name\", \"version\": \"$package_version\", \"purl\": \"$purl\"}")
done
{
  echo '{'
  echo '  "bomFormat": "CycloneDX",'
  echo '  "specVersion": "1.5",'
  echo '  "version": 1,'
  echo "  \"metadata\": {\"timestamp\": \"$created\", \"component\": {\"type\": \"container\", \"name\": \"heatspindle\", \"version\": \"$version\"}},"
  echo '  "components": ['
  for ((i = 0; i < ${#components[@]}; i++)); do
    [ "$i" -eq $((${#components[@]} - 1)) ] && echo "${components[$i]}" || echo "${components[$i]},"
  done
  echo '  ]'
  echo '}'
} >"$rootfs/usr/share/doc/heatspindle/sbom.cdx.json"
chmod 0644 "$rootfs/usr/share/doc/heatspindle/sbom.cdx.json"
find "$rootfs" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

if [ -n "${HEATSPINDLE_STAGE_ONLY:-}" ]; then
  rm -rf "$HEATSPINDLE_STAGE_ONLY"
  mkdir -p "$(dirname "$HEATSPINDLE_STAGE_ONLY")"
  cp -a "$rootfs" "$HEATSPINDLE_STAGE_ONLY"
  exit 0
fi

labels=()
[ -z "$source_url" ] || labels+=(--label "org.opencontainers.image.source=$source_url")
cp "$here/Containerfile" "$context/Containerfile"
previous=$(podman image inspect --format '{{.Id}}' "$image" 2>/dev/null) || previous=
# --layers=false: no intermediate images are kept, nothing is taken from a cache.
podman build --pull=never --network none --quiet --layers=false --no-cache --timestamp "$SOURCE_DATE_EPOCH" \
  --build-arg VERSION="$version" --build-arg REVISION="$revision" "${labels[@]}" \
  --tag "$image" --file "$context/Containerfile" "$context" >/dev/null
# The image this one replaces under its name, unless something still uses it.
if [ -n "$previous" ] && [ "$previous" != "$(podman image inspect --format '{{.Id}}' "$image")" ]; then
  podman rmi "$previous" >/dev/null 2>&1 || true
fi
mkdir -p "$output"
archive="$output/heatspindle-$version-image.tar"
docker_archive="$output/heatspindle-$version-docker.tar"
rm -f "$archive" "$docker_archive"
# podman's oci-archive stamps its entries with the time of saving: the
# archive is packed here from the same files, sorted, with fixed times.
podman save --quiet --format oci-dir --output "$context/oci" "$image"
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX \
  --format=ustar -C "$context/oci" -cf "$archive" oci-layout index.json blobs
podman save --quiet --format docker-archive --output "$docker_archive" "$image"
echo "$image: $(podman image inspect --format '{{.Size}}' "$image") bytes, digest $(podman image inspect --format '{{.Digest}}' "$image")"
echo "  $archive: $(stat -c %s "$archive") bytes (OCI archive)"
echo "  $docker_archive: $(stat -c %s "$docker_archive") bytes (docker-archive)"
