#include "platform/posix/processor_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace platform::posix;

// A folder laid out like / with the files the cgroup reading needs.
class CgroupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("heatspindle-cgroup-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc/self");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& path, const std::string& text) {
    const fs::path file = root_ / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::optional<std::int64_t> Limit() { return ReadCgroups(root_.string()).cpu_limit; }
  std::optional<double> Share() { return ReadCgroups(root_.string()).cpu_share; }

  fs::path root_;
};

constexpr const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
constexpr const char* kV1Mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

TEST_F(CgroupFixture, V2QuotaOfOwnGroupOrTightestAncestor) {
  Write("proc/self/mountinfo", kV2Mount);
  Write("proc/self/cgroup", "0::/user.slice/job\n");
  Write("sys/fs/cgroup/cpu.max", "max 100000\n");
  Write("sys/fs/cgroup/user.slice/cpu.max", "max 100000\n");
  Write("sys/fs/cgroup/user.slice/job/cpu.max", "max 100000\n");
  EXPECT_EQ(Limit(), std::nullopt);

  EXPECT_EQ(Share(), std::nullopt);

  Write("sys/fs/cgroup/user.slice/job/cpu.max", "150000 100000\n");
  EXPECT_EQ(Limit(), 2);
  EXPECT_EQ(Share(), 1.5);
  Write("sys/fs/cgroup/user.slice/cpu.max", "50000 100000\n");
  EXPECT_EQ(Limit(), 1);
  EXPECT_EQ(Share(), 0.5);
  Write("sys/fs/cgroup/user.slice/cpu.max", "800000 100000\n");
  EXPECT_EQ(Limit(), 2);
  EXPECT_EQ(Share(), 1.5);
  // Tightest by the ratio, not by the quota alone: 1.2 CPUs of a 1 s period.
  Write("sys/fs/cgroup/user.slice/cpu.max", "1200000 1000000\n");
  EXPECT_EQ(Limit(), 2);
  EXPECT_EQ(Share(), 1.2);
}

TEST_F(CgroupFixture, V1CfsQuotaWithMinusOneMeaningNone) {
  Write("proc/self/mountinfo", kV1Mounts);
  Write("proc/self/cgroup", "4:cpuset:/\n3:cpu,cpuacct:/box\n0::/\n");
  Write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  Write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  Write("sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n");
  Write("sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(Limit(), std::nullopt);
  Write("sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "250000\n");
  EXPECT_EQ(Limit(), 3);
}

TEST_F(CgroupFixture, ContainerMountShowsOnlyItsSubtree) {
  Write("proc/self/mountinfo", "40 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n");
  Write("proc/self/cgroup", "2:cpu:/docker/abc\n");
  Write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n");
  Write("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(Limit(), 2);
}

TEST_F(CgroupFixture, EscapedMountPointAndMissingFiles) {
  Write("proc/self/mountinfo", "30 23 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n");
  Write("proc/self/cgroup", "0::/a\n");
  EXPECT_EQ(Limit(), std::nullopt);
  Write("sys/fs/my cgroup/a/cpu.max", "100000 100000\n");
  EXPECT_EQ(Limit(), 1);
}

// The processor numbering: index i is the i-th online CPU of the cpuset, and
// the count reaches no further. Odd or missing files fall back to the online
// CPUs alone, and to CPU i when those are unknown too.
TEST_F(CgroupFixture, NumberingOverTheOnlineCpusOfTheCpuset) {
  using Cpus = std::vector<std::optional<int>>;
  constexpr std::optional<int> kNone;
  constexpr const char* kGone = nullptr;  // no online file
  const struct {
    const char* online;
    std::string mountinfo, cgroup, file;
    std::optional<std::string> cpus;  // none: a folder in the file's place, which no one can read
    Cpus cpus_for_0_1_2;
    std::string parent_file = {}, parent_cpus = {};
  } cases[] = {
      // A container's v2 cgroup, as podman --cpuset-cpus 4,5 makes it.
      {"0-7",
       kV2Mount,
       "0::/machine/ctr\n",
       "sys/fs/cgroup/machine/ctr/cpuset.cpus.effective",
       "4-5\n",
       {4, 5, kNone}},
      // v2, the controller not enabled below machine: the nearest ancestor's set.
      {"0-7",
       kV2Mount,
       "0::/machine/ctr\n",
       "sys/fs/cgroup/machine/cpuset.cpus.effective",
       "1,3,6\n",
       {1, 3, 6}},
      // v1, inside the container's own view of the hierarchy.
      {"0-7",
       "35 32 0:32 /docker/abc /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
       "4:cpuset:/docker/abc\n",
       "sys/fs/cgroup/cpuset/cpuset.effective_cpus",
       "2,7\n",
       {2, 7, kNone}},
      // The whole machine, and the whole machine with CPU 1 offline.
      {"0-7",
       kV2Mount,
       "0::/user.slice\n",
       "sys/fs/cgroup/user.slice/cpuset.cpus.effective",
       "0-7\n",
       {0, 1, 2}},
      {"0,2-7",
       kV2Mount,
       "0::/user.slice\n",
       "sys/fs/cgroup/user.slice/cpuset.cpus.effective",
       "0-7\n",
       {0, 2, 3}},
      // A cpuset with an offline CPU in it (v2 keeps it listed).
      {"0-4,6-7", kV2Mount, "0::/ctr\n", "sys/fs/cgroup/ctr/cpuset.cpus.effective", "4-6\n", {4, 6, kNone}},
      // Offline CPUs with no cpuset at all: the online ones, in order.
      {"0,3,5", "", "", "nothing", "", {0, 3, 5}},
      {"0-1", "", "", "nothing", "", {0, 1, kNone}},
      // A cgroup namespace whose mount shows "/..": not ours to read.
      {"0-7",
       "35 32 0:32 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "0::/other\n",
       "sys/fs/cgroup/cpuset.cpus.effective",
       "4-5\n",
       {0, 1, 2}},
      // A path that climbs out of the mount: nothing outside it is read.
      {"0-7", kV2Mount, "0::/../../other\n", "sys/other/cpuset.cpus.effective", "4-5\n", {0, 1, 2}},
      {"0-7", kV2Mount, "0::/a/../../b\n", "sys/fs/b/cpuset.cpus.effective", "4-5\n", {0, 1, 2}},
      // Two mounts of the hierarchy: the one whose root holds the path is read.
      {"0-7",
       "40 23 0:26 /machine/other /mnt/other rw - cgroup2 cgroup2 rw\n"
       "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "0::/machine/ctr\n",
       "sys/fs/cgroup/machine/ctr/cpuset.cpus.effective",
       "3,5\n",
       {3, 5, kNone}},
      // A cpuset that shares no CPU with the online ones is odd: the online ones.
      {"0-3", kV2Mount, "0::/a\n", "sys/fs/cgroup/a/cpuset.cpus.effective", "6-7\n", {0, 1, 2}},
      // Unknown online CPUs: the cpuset alone; neither: CPU i.
      {kGone, kV2Mount, "0::/a\n", "sys/fs/cgroup/a/cpuset.cpus.effective", "4-5\n", {4, 5, kNone}},
      {kGone, "", "", "nothing", "", {0, 1, 2}},
      // Garbage, an empty set, no cpuset file at all.
      {"0-7", kV2Mount, "0::/a\n", "sys/fs/cgroup/a/cpuset.cpus.effective", "4-x\n", {0, 1, 2}},
      {"0-7", kV2Mount, "0::/a\n", "sys/fs/cgroup/a/cpuset.cpus.effective", "5-4\n", {0, 1, 2}},
      {"0-7", kV2Mount, "0::/a\n", "sys/fs/cgroup/a/other", "4\n", {0, 1, 2}},
      {"0-7", "", "", "nothing", "", {0, 1, 2}},
      // Only a missing file leads on to the parent's set: one that cannot be
      // read, or holds no CPU list, gives the online CPUs.
      {"0-7",
       kV2Mount,
       "0::/a/b\n",
       "sys/fs/cgroup/a/b/other",
       "4\n",
       {1, 3, kNone},
       "sys/fs/cgroup/a/cpuset.cpus.effective",
       "1,3\n"},
      {"0-7",
       kV2Mount,
       "0::/a/b\n",
       "sys/fs/cgroup/a/b/cpuset.cpus.effective",
       std::nullopt,
       {0, 1, 2},
       "sys/fs/cgroup/a/cpuset.cpus.effective",
       "1,3\n"},
      {"0-7",
       kV2Mount,
       "0::/a/b\n",
       "sys/fs/cgroup/a/b/cpuset.cpus.effective",
       "4-x\n",
       {0, 1, 2},
       "sys/fs/cgroup/a/cpuset.cpus.effective",
       "1,3\n"},
      {"0-7",
       kV2Mount,
       "0::/a/b\n",
       "sys/fs/cgroup/a/b/cpuset.cpus.effective",
       "",
       {0, 1, 2},
       "sys/fs/cgroup/a/cpuset.cpus.effective",
       "1,3\n"},
      {"0-7",
       "35 32 0:32 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
       "4:cpuset:/a\n",
       "sys/fs/cgroup/cpuset/a/cpuset.effective_cpus",
       std::nullopt,
       {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.online != nullptr ? c.online : "(no online file)") + "; " + c.cgroup + c.file +
                 " = " + c.cpus.value_or("(a folder)") + "; " + c.parent_file + " = " + c.parent_cpus);
    fs::remove_all(root_ / "sys");
    Write("proc/self/mountinfo", c.mountinfo);
    Write("proc/self/cgroup", c.cgroup);
    if (c.cpus) {
      Write(c.file, *c.cpus);
    } else {
      fs::create_directories(root_ / c.file);
    }
    if (!c.parent_file.empty()) Write(c.parent_file, c.parent_cpus);
    if (c.online != nullptr) Write("sys/devices/system/cpu/online", std::string(c.online) + "\n");
    const auto numbered = NumberedCpus(OnlineCpus(root_.string()), ReadCgroups(root_.string()).cpuset);
    // The indices below the count, each with its CPU.
    const std::int32_t count = CountProcessors(8, std::nullopt, numbered);
    Cpus cpus;
    for (std::int32_t index = 0; index < 3; ++index) {
      cpus.push_back(index < count ? std::optional(CpuForIndex(index, numbered)) : kNone);
    }
    EXPECT_EQ(cpus, c.cpus_for_0_1_2);
  }
}

TEST(CpuListRule, TheKernelsListSyntaxAlone) {
  using Cpus = std::optional<std::vector<int>>;
  const std::string all = "0-" + std::to_string(kMostCpus - 1);
  const struct {
    std::string text;
    Cpus cpus;
  } cases[] = {
      {"0-3,8,10-11\n", std::vector<int>{0, 1, 2, 3, 8, 10, 11}},
      {"5,1-2", std::vector<int>{1, 2, 5}},
      {"7", std::vector<int>{7}},
      {"3-3", std::vector<int>{3}},
      {"1,1,0-1", std::vector<int>{0, 1}},
      // White space around the whole text is set aside, nowhere else.
      {" \t0-3\n\n", std::vector<int>{0, 1, 2, 3}},
      {"0 -3", std::nullopt},
      {"0- 3", std::nullopt},
      {"0\n-3", std::nullopt},
      {"1 ,2", std::nullopt},
      {"1, 2", std::nullopt},
      // Anything else.
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"1,,2", std::nullopt},
      {",1", std::nullopt},
      {"1,", std::nullopt},
      {"-1", std::nullopt},
      {"1-", std::nullopt},
      {"1--2", std::nullopt},
      {"0-1-2", std::nullopt},
      {"+1", std::nullopt},
      {"0x1", std::nullopt},
      {"3-2", std::nullopt},
      {"0-99999999", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // kMostCpus CPUs at most, in all ranges together, all below it.
      {std::to_string(kMostCpus - 1), std::vector<int>{static_cast<int>(kMostCpus - 1)}},
      {std::to_string(kMostCpus), std::nullopt},
      {all + "," + all, std::nullopt},
      {all + ",0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(CpuList(c.text), c.cpus);
  }
  EXPECT_EQ(CpuList(all).value_or(std::vector<int>{}).size(), kMostCpus);
}

TEST(ProcessorCountRule, AffinityCappedByQuotaAndNumberedCpus) {
  const std::optional<std::vector<int>> unknown;
  EXPECT_EQ(CountProcessors(8, std::nullopt, unknown), 8);
  EXPECT_EQ(CountProcessors(8, 2, unknown), 2);
  EXPECT_EQ(CountProcessors(2, 8, unknown), 2);
  EXPECT_EQ(CountProcessors(std::nullopt, std::nullopt, unknown), 1);
  EXPECT_EQ(CountProcessors(4096, std::nullopt, unknown), 4096);
  EXPECT_EQ(CountProcessors(15, std::nullopt, std::vector<int>{0, 1, 2, 14}), 4);
  EXPECT_EQ(CountProcessors(15, 2, std::vector<int>{0, 1, 2, 14}), 2);
  EXPECT_EQ(CpusFromCpuMax("150000 100000\n"), 2);
  EXPECT_EQ(CpusFromCpuMax("100000 100000"), 1);
  EXPECT_EQ(CpusFromCpuMax("1000 100000"), 1);
  EXPECT_EQ(CpusFromCpuMax("max 100000"), std::nullopt);
  EXPECT_EQ(CpusFromCpuMax(""), std::nullopt);
  EXPECT_EQ(CpusFromCpuMax("9223372036854775807 2"), 4611686018427387904);
  EXPECT_EQ(CpusFromCpuMax("9223372036854775807 9223372036854775807"), 1);
  EXPECT_EQ(CpusFromCpuMax("9223372036854775808 2"), std::nullopt);
  EXPECT_EQ(CpusFromCfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(CpusFromCfs("150000\n", "100000\n"), 2);
  EXPECT_EQ(CpusFromCfs("", ""), std::nullopt);
}

}  // namespace
