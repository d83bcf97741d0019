# podman on a pure cgroup v2 with crun, its default runtime there: the
# container tests, on the image archive that the build made.
source "$(dirname "$0")/lib.sh"
repo=$HEATSPINDLE_BUILD
echo "kernel $(uname -r), $(nproc) CPUs; $(podman --version); $(crun --version | sed -n 1p)"
archive=$(ls "$repo"/build/native/packages/heatspindle-*-image.tar 2>/dev/null | sed -n 1p)
if [ -z "$archive" ]; then
  fail "no image archive in build/native/packages: cmake --build --preset native --target image"
  exit 1
fi
version=${archive##*/heatspindle-}
version=${version%-image.tar}
# The container tests as they are, with podman's settings for this machine:
# crun instead of the runc that a hybrid cgroup layout needs.
tree=/tmp/container-tests
mkdir -p "$tree/tests" "$tree/packaging/container"
# Its time bounds are for a real machine: HEATSPINDLE_EMULATED widens them.
cp "$repo/tests/container_test.sh" "$tree/tests/"
cp "$repo/tests/container_lib.sh" "$repo/tests/test_lib.sh" "$repo/tests/args_of.sh" "$repo/tests/busy_share.sh" "$repo/tests/weighted.sh" "$tree/tests/"
sed 's/^runtime = .*/runtime = "crun"/' "$repo/packaging/container/containers.conf" \
  >"$tree/packaging/container/containers.conf"
cd /tmp || exit 1
started=$SECONDS
HEATSPINDLE_EMULATED=1 bash "$tree/tests/container_test.sh" "$archive" "$version" 2>&1
check "container tests under crun ($((SECONDS - started)) s)" "$?" 0
CONTAINERS_CONF=$tree/packaging/container/containers.conf podman info --format \
  'podman: cgroup {{.Host.CgroupsVersion}}, manager {{.Host.CgroupManager}}, runtime {{.Host.OCIRuntime.Name}}'
