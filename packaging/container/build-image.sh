#!/usr/bin/env bash
# Builds the image heatspindle:VERSION from built programs, offline: one image
# for each architecture given (amd64, arm64), gathered in one OCI image index,
# saved as an OCI archive, and each architecture's image as a docker-archive.
#   build-image.sh OUTPUT_DIR VERSION SOURCE_DIR PROGRAM SOAK [PROGRAM SOAK]...
# A program's architecture is read from its ELF header. Each root file system
# is staged from this machine's files: Heatspindle and heatspindle-soak
# (stripped), the libraries they and ICU load (found as the loader finds them
# in the architecture's multiarch folders), ICU's data, Debian's static tini,
# the licence text of every Debian package a file comes from and an SBOM
# (CycloneDX) that lists those packages. Another architecture's libraries
# come from its multiarch packages (libicu72:arm64 and what it needs), its
# tini from Debian's package of it, fetched once with apt-get download into
# HEATSPINDLE_DEB_CACHE (default ~/.cache/heatspindle/debs) and checked
# against apt's hash. podman builds FROM scratch, so nothing is pulled and
# nothing runs emulated.
#
# Reproducible: file times, the image's creation time and the SBOM's date are
# SOURCE_DATE_EPOCH (by default the commit's time), files are staged with
# fixed modes and no path of the build, so one commit built with the same
# Debian packages gives the same image digests and archive bytes anywhere.
#
# HEATSPINDLE_IMAGE names the image (default heatspindle:VERSION), each
# architecture's image is also IMAGE-ARCH; HEATSPINDLE_SOURCE_URL gives the
# source label (none when empty); HEATSPINDLE_STAGE_ONLY=DIR stages the first
# program's root file system into DIR and stops.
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
[ $# -ge 5 ] && [ $((($# - 3) % 2)) -eq 0 ] ||
  die "usage: build-image.sh OUTPUT_DIR VERSION SOURCE_DIR PROGRAM SOAK [PROGRAM SOAK]..."
output=$1 version=$2 source_dir=$3
shift 3
source_url=${HEATSPINDLE_SOURCE_URL:-}
revision=$(git -C "$source_dir" rev-parse HEAD 2>/dev/null) || revision=unknown
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) ||
    die "$source_dir is no git checkout: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH
image=${HEATSPINDLE_IMAGE:-heatspindle:$version}
# IMAGE in full, as Docker, containerd and the kubelet read a name without a
# registry (heatspindle:1.0.0 is docker.io/library/heatspindle:1.0.0): the
# name every archive carries, so that docker load, podman load and ctr images
# import all end with the name the Kubernetes manifests ask for. podman would
# store a short name under localhost/ instead.
domain=${image%%/*}
if [[ $image != */* ]]; then reference=docker.io/library/$image
elif [[ $domain == *[.:]* || $domain == localhost ]]; then reference=$image
else reference=docker.io/$image; fi
here=$(cd "$(dirname "$0")" && pwd)
export CONTAINERS_CONF="$here/containers.conf"
native=$(dpkg --print-architecture)
debs=${HEATSPINDLE_DEB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/heatspindle/debs}

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT

# The Debian architecture of an ELF file.
architecture_of() {
  local header
  header=$(readelf -h "$1" 2>/dev/null) || die "$1 is no ELF file"
  case $header in
    *"Machine:"*"X86-64"*) echo amd64 ;;
    *"Machine:"*"AArch64"*) echo arm64 ;;
    *) die "$1 is for an architecture the image is not made for" ;;
  esac
}

# The libraries a file loads, by the paths the loader finds them at: its
# interpreter, and each needed library in the architecture's multiarch
# folders, as the loader searches them. A library the loader cannot find
# stops the build with its name (an image without it could not start).
dependencies() {
  local file=$1 answer line name folder found
  answer=$(readelf -d -l -W "$file" 2>/dev/null) || die "readelf cannot read $file"
  while IFS= read -r line; do
    case $line in
      *"[Requesting program interpreter: "*) line=${line#*interpreter: } && echo "${line%]}" ;;
      *"(NEEDED)"*)
        name=${line##*[} name=${name%]}
        [[ $name != ld-linux* ]] || continue  # the loader itself: there as the interpreter
        found=
        for folder in "/lib/$multiarch" "/usr/lib/$multiarch"; do
          if [ -e "$folder/$name" ]; then found=$folder/$name && break; fi
        done
        [ -n "$found" ] || die "$file needs $name, which the loader cannot find"
        echo "$found"
        ;;
    esac
  done <<<"$answer"
}
copy() {  # a library under the path the loader looks it up by, symlinks resolved
  local path=$1
  [ ! -e "$rootfs$path" ] || return 0
  mkdir -p "$rootfs$(dirname "$path")"
  cp -L "$path" "$rootfs$path"  # its mode as installed (the loader must stay executable)
  shipped+=("$path")
}

# A Debian package of another architecture, unpacked into the work folder
# (printed): fetched once into the cache, and taken only if its bytes are
# those apt's index names for the version apt would install.
unpacked() {
  local package=$1 fields version digest file folder answer
  fields=$(apt-cache show --no-all-versions "$package" 2>/dev/null) || die "apt knows no $package (run apt-get update)"
  version=$(awk '/^Version: / {print $2; exit}' <<<"$fields")
  digest=$(awk '/^SHA256: / {print $2; exit}' <<<"$fields")
  file="$debs/${package%%:*}_${version//:/%3a}_${package##*:}.deb"
  if [ ! -f "$file" ] || [ "$(sha256sum <"$file")" != "$digest  -" ]; then
    mkdir -p "$debs"
    answer=$(cd "$debs" && apt-get download -qq "$package=$version" 2>&1) || die "cannot download $package $version: $answer"
  fi
  [ "$(sha256sum <"$file")" = "$digest  -" ] || die "$file is not the package apt names ($digest)"
  folder="$context/debs/${package//:/_}"
  mkdir -p "$folder"
  dpkg-deb -x "$file" "$folder"
  echo "$file $folder"
}

# The root file system of one architecture's image, into $rootfs; the files
# taken from Debian packages into $shipped, and their licences and SBOM.
stage() {
  local program=$1 soak=$2 tools= tini tini_deb= answer
  architecture=$(architecture_of "$program")
  [ "$(architecture_of "$soak")" = "$architecture" ] || die "$program and $soak are for different architectures"
  case $architecture in
    amd64) multiarch=x86_64-linux-gnu ;;
    arm64) multiarch=aarch64-linux-gnu ;;
  esac
  [ "$architecture" = "$native" ] || tools=$multiarch-  # binutils and gcc for that architecture
  rootfs="$context/$architecture/rootfs"
  shipped=()
  mkdir -p "$rootfs/usr/bin" "$rootfs/tmp" "$rootfs/usr/share/doc/heatspindle"
  chmod 1777 "$rootfs/tmp"
  install -m 0755 "$program" "$rootfs/usr/bin/Heatspindle"
  install -m 0755 "$soak" "$rootfs/usr/bin/heatspindle-soak"
  "${tools}strip" --strip-all "$rootfs/usr/bin/Heatspindle" "$rootfs/usr/bin/heatspindle-soak"
  if [ "$architecture" = "$native" ]; then
    tini=/usr/bin/tini-static
    shipped+=("$tini")
  else
    answer=$(unpacked "tini:$architecture")
    tini_deb=${answer%% *} tini=${answer#* }/usr/bin/tini-static
  fi
  [ "$(architecture_of "$tini")" = "$architecture" ] || die "$tini is not for $architecture"
  install -m 0755 "$tini" "$rootfs/usr/bin/tini"
  install -m 0644 "$source_dir/LICENSE" "$rootfs/usr/share/doc/heatspindle/copyright"

  # The programs link the C library (and whatever else readelf names); ICU is
  # opened by name at run time, by the soak too, which reads the mode
  # arguments by the program's rules (its soname's version is the one they
  # were built against).
  local icu_version name path library needed dependency queue=("$program" "$soak")
  icu_version=$(sed -n 's/^#define U_ICU_VERSION_SHORT "\([0-9]*\)"/\1/p' /usr/include/unicode/uvernum.h)
  [ -n "$icu_version" ] || die "no ICU version in /usr/include/unicode/uvernum.h"
  icu_data=
  for name in libicuuc libicui18n libicudata; do
    path=
    for folder in "/lib/$multiarch" "/usr/lib/$multiarch"; do
      if [ -e "$folder/$name.so.$icu_version" ]; then path=$folder/$name.so.$icu_version && break; fi
    done
    [ -n "$path" ] || die "$name.so.$icu_version for $architecture is not installed (libicu$icu_version:$architecture)"
    copy "$path"
    queue+=("$path")
    [ "$name" != libicudata ] || icu_data=$path
  done
  # Every library loaded, and what it loads in turn.
  while [ ${#queue[@]} -gt 0 ]; do
    library=${queue[0]}
    queue=("${queue[@]:1}")
    needed=$(dependencies "$library")
    while read -r dependency; do
      if [ -n "$dependency" ] && [ ! -e "$rootfs$dependency" ]; then
        copy "$dependency"
        queue+=("$dependency")
      fi
    done <<<"$needed"
  done
  trim_icu_data "$icu_data" "$rootfs$icu_data"
  licences "$program" "$soak" "$tini_deb"
  find "$rootfs" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# ICU's data without what the program never asks ICU for: the program uses
# casing, collation and the number format's symbols (which read the locales,
# numbering systems and currency data), never codepage converters, break
# iterators, transliterators, time zones, or the names of languages, regions
# and units. The rest is packed back into a libicudata of the same soname with
# ICU's own tools (icupkg, genccode), in the work folder by relative names so
# that no path of this build ends up in it.
trim_icu_data() {
  local library=$1 target=$2 work="$context/$architecture/icu" symbols name listing
  mkdir -p "$work/trimmed"
  symbols=$("${tools}nm" -D --defined-only "$library")
  name=$(awk '/_dat$/ && !found {print $3; found = 1}' <<<"$symbols")  # icudt72_dat
  [ -n "$name" ] || die "no ICU data symbol (…_dat) in $library"
  name=${name%_dat}
  "${tools}objcopy" -O binary --only-section=.rodata "$library" "$work/${name}l.dat"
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
    "${tools}gcc" -shared -nostdlib -Wl,-soname,"$(basename "$library")" -o trimmed.so "${name}l_dat.S"
    "${tools}strip" trimmed.so
  )
  install -m 0644 "$work/trimmed.so" "$target"
}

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

# The licence texts of the packages in $shipped, and of the unpacked package
# TINI_DEB when there is one, and the SBOM that lists them.
#   licences PROGRAM SOAK TINI_DEB
licences() {
  local program=$1 soak=$2 tini_deb=$3 program_needs soak_needs archive packages=() sorted package name fields
  local package_version package_architecture purl created i copyright components
  # The C++ runtime linked into a program that loads none comes from the compiler's packages.
  program_needs=$(dependencies "$program")
  soak_needs=$(dependencies "$soak")
  if [[ $program_needs != *libstdc++* || $soak_needs != *libstdc++* ]]; then
    for archive in libstdc++.a libgcc.a libgcc_eh.a; do shipped+=("$("${tools}g++" -print-file-name="$archive")"); done
  fi
  for path in "${shipped[@]}"; do packages+=("$(package_of "$path")"); done
  [ -z "$tini_deb" ] || packages+=("$tini_deb")
  sorted=$(printf '%s\n' "${packages[@]}" | LC_ALL=C sort -u)
  mapfile -t packages <<<"$sorted"
  created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
  components=("    {\"type\": \"application\", \"name\": \"heatspindle\", \"version\": \"$version\", \"licenses\": [{\"license\": {\"id\": \"MIT\"}}]}")
  for package in "${packages[@]}"; do
    if [[ $package == *.deb ]]; then  # unpacked, not installed
      fields=$(dpkg-deb --show --showformat '${Package} ${Version} ${Architecture}' "$package")
      read -r name package_version package_architecture <<<"$fields"
      copyright="$context/debs/${name}_$package_architecture/usr/share/doc/$name/copyright"
    else
      name=${package%%:*}
      fields=$(dpkg-query -W -f '${Version} ${Architecture}' "$package")
      package_version=${fields% *} package_architecture=${fields##* }
      copyright="/usr/share/doc/$name/copyright"
    fi
    [ -f "$copyright" ] || die "$package has no /usr/share/doc/$name/copyright"
    mkdir -p "$rootfs/usr/share/doc/$name"
    install -m 0644 "$copyright" "$rootfs/usr/share/doc/$name/copyright"
    purl="pkg:deb/debian/$name@${package_version//+/%2B}?arch=$package_architecture"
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
}

architectures=()
while [ $# -gt 0 ]; do
  stage "$1" "$2"
  shift 2
  [[ " ${architectures[*]} " != *" $architecture "* ]] || die "two programs for $architecture"
  architectures+=("$architecture")
  if [ -n "${HEATSPINDLE_STAGE_ONLY:-}" ]; then
    rm -rf "$HEATSPINDLE_STAGE_ONLY"
    mkdir -p "$(dirname "$HEATSPINDLE_STAGE_ONLY")"
    cp -a "$rootfs" "$HEATSPINDLE_STAGE_ONLY"
    exit 0
  fi
done

labels=()
[ -z "$source_url" ] || labels+=(--label "org.opencontainers.image.source=$source_url")
# The images are reproducible: an image loaded from this build's archives has
# the ID of IMAGE-ARCH, under the full IMAGE (either archive). Names are looked up here by
# their full reference and freed one at a time: podman untag IMAGE without a
# name, or rmi -f, takes every name of the image, IMAGE-ARCH's too.
# Removes image ID once nothing names it, unless a container still uses it.
drop_unnamed() {
  local names
  names=$(podman image inspect --format '{{len .RepoTags}}' "$1" 2>/dev/null) || return 0
  [ "$names" != 0 ] || podman rmi "$1" >/dev/null 2>&1 || true
}
# NAME taken from what holds it (a manifest list, an image, or nothing), and
# from nothing else.
release() {
  local name=$1 id
  if podman manifest exists "$name" 2>/dev/null; then  # 125 for an image
    podman manifest rm "$name" >/dev/null  # a list of more names only loses this one
  elif id=$(podman image inspect --format '{{.Id}}' "$name" 2>/dev/null); then
    podman untag "$name" "$name" >/dev/null
    drop_unnamed "$id"
  fi
}
# Each architecture's image, as IMAGE-ARCH; --layers=false: no intermediate
# images are kept, nothing is taken from a cache. The name moves to the new
# image only once it is built; a manifest list under it goes first (inspect
# would answer with a member of it).
for architecture in "${architectures[@]}"; do
  cp "$here/Containerfile" "$context/$architecture/Containerfile"
  if podman manifest exists "$reference-$architecture" 2>/dev/null; then release "$reference-$architecture"; fi
  previous=$(podman image inspect --format '{{.Id}}' "$reference-$architecture" 2>/dev/null) || previous=
  podman build --pull=never --network none --quiet --layers=false --no-cache --timestamp "$SOURCE_DATE_EPOCH" \
    --platform "linux/$architecture" --build-arg VERSION="$version" --build-arg REVISION="$revision" "${labels[@]}" \
    --tag "$reference-$architecture" --file "$context/$architecture/Containerfile" "$context/$architecture" >/dev/null
  [ -z "$previous" ] || drop_unnamed "$previous"
done
# IMAGE itself is the index of them: podman and Docker take the image of the
# machine's architecture from it, or the one that --arch or --platform names.
release "$reference"
podman manifest create "$reference" >/dev/null
for architecture in "${architectures[@]}"; do
  podman manifest add "$reference" "containers-storage:$reference-$architecture" >/dev/null
done

mkdir -p "$output"
archive="$output/heatspindle-$version-image.tar"
rm -f "$archive" "$output/heatspindle-$version"-*docker.tar
# The index and every image it lists as an OCI image layout. podman's
# oci-archive stamps its entries with the time of saving: the archive is
# packed here from the same files, sorted, with fixed times.
# The index is named as podman names IMAGE, so that podman load gives that name.
podman manifest push --quiet --all --format oci "$reference" "oci:$context/oci:$reference" >/dev/null
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX \
  --format=ustar -C "$context/oci" -cf "$archive" oci-layout index.json blobs
echo "$reference: an index of ${architectures[*]}, $(stat -c %s "$archive") bytes as $archive"
# A docker-archive holds one image: one for each architecture, named IMAGE in
# it (the full name, and no other); the machine's own architecture's is
# heatspindle-VERSION-docker.tar.
for architecture in "${architectures[@]}"; do
  docker_archive="$output/heatspindle-$version-docker.tar"
  [ "$architecture" = "$native" ] || docker_archive="$output/heatspindle-$version-$architecture-docker.tar"
  # By its ID: pushed by a name, podman would add that name to the archive too.
  podman push --quiet "$(podman image inspect --format '{{.Id}}' "$reference-$architecture")" \
    "docker-archive:$docker_archive:$reference" >/dev/null
  echo "  $reference-$architecture: $(podman image inspect --format '{{.Size}}' "$reference-$architecture") bytes," \
    "digest $(podman image inspect --format '{{.Digest}}' "$reference-$architecture");" \
    "$(stat -c %s "$docker_archive") bytes as $docker_archive"
done
