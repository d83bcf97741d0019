#include "platform/posix/topology_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "unit/posix/fake_root.h"

namespace {

namespace fs = std::filesystem;
using platform::CpuIdentity;
using platform::posix::CpuIdentitiesAt;

// The sysfs files of processors' topology, written into the fake root.
class TopologyFixture : public fake_root::FakeRoot {
 protected:
  std::string Cpu(int cpu) { return "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/"; }
  void Topology(int cpu, int package, int core, const std::string& siblings,
                const std::string& siblings_file = "core_cpus_list") {
    Write(Cpu(cpu) + "topology/physical_package_id", std::to_string(package) + "\n");
    Write(Cpu(cpu) + "topology/core_id", std::to_string(core) + "\n");
    Write(Cpu(cpu) + "topology/" + siblings_file, siblings + "\n");
  }
  void Arm(int cpu, int capacity, const std::string& midr) {
    Write(Cpu(cpu) + "cpu_capacity", std::to_string(capacity) + "\n");
    Write(Cpu(cpu) + "regs/identification/midr_el1", midr + "\n");
  }
};

std::vector<std::optional<std::string>> Types(const std::vector<CpuIdentity>& identities) {
  std::vector<std::optional<std::string>> types;
  types.reserve(identities.size());
  for (const CpuIdentity& identity : identities) types.push_back(identity.core_type);
  return types;
}

TEST_F(TopologyFixture, SmtSiblingsAsIndicesOfTheCpuset) {
  // Two cores of two threads each (CPUs 0+2, 1+3); the cpuset leaves out CPU 2.
  Write("sys/devices/system/cpu/online", "0-3\n");
  Topology(0, 0, 0, "0,2");
  Topology(1, 0, 1, "1,3");
  Topology(2, 0, 0, "0,2");
  Topology(3, 0, 1, "1,3");
  const auto identities = CpuIdentitiesAt(Root(), {2, 0, 1, 3}, std::vector<int>{0, 1, 3});
  ASSERT_EQ(identities.size(), 4U);
  struct Expected {
    std::int32_t index;
    std::int32_t os_cpu;
    std::optional<std::int32_t> core;
    std::vector<std::int32_t> siblings;
    std::string os_name;
  };
  const Expected expected[] = {{2, 3, 1, {1, 2}, "kernel CPU 3"},
                               {0, 0, 0, {0}, "kernel CPU 0"},
                               {1, 1, 1, {1, 2}, "kernel CPU 1"},
                               {3, -1, std::nullopt, {}, ""}};  // past the cpuset
  for (std::size_t i = 0; i < identities.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(identities[i].index, expected[i].index);
    EXPECT_EQ(identities[i].os_cpu, expected[i].os_cpu);
    EXPECT_EQ(identities[i].core, expected[i].core);
    EXPECT_EQ(identities[i].siblings, expected[i].siblings);
    EXPECT_EQ(identities[i].os_name, expected[i].os_name);
    EXPECT_EQ(identities[i].package, expected[i].os_cpu < 0 ? std::nullopt : std::optional<std::int32_t>(0));
    EXPECT_FALSE(identities[i].group);
    EXPECT_FALSE(identities[i].core_type);
  }
}

TEST_F(TopologyFixture, OlderKernelsAndMissingFiles) {
  // thread_siblings_list before core_cpus_list; package -1 where the firmware
  // does not say; no topology folder at all; no cpuset known (index i is CPU i).
  Topology(0, -1, 0, "0-1", "thread_siblings_list");
  Topology(1, -1, 0, "0-1", "thread_siblings_list");
  const auto identities = CpuIdentitiesAt(Root(), {1, 2}, std::nullopt);
  ASSERT_EQ(identities.size(), 2U);
  EXPECT_EQ(identities[0].os_cpu, 1);
  EXPECT_FALSE(identities[0].package);
  EXPECT_EQ(identities[0].core, 0);
  EXPECT_EQ(identities[0].siblings, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(identities[1].os_cpu, 2);
  EXPECT_EQ(identities[1].os_name, "kernel CPU 2");
  EXPECT_FALSE(identities[1].package);
  EXPECT_FALSE(identities[1].core);
  EXPECT_EQ(identities[1].siblings, (std::vector<std::int32_t>{2}));
}

TEST_F(TopologyFixture, KindsOfCore) {
  using Types = std::vector<std::optional<std::string>>;
  // Intel hybrid: the PMU that lists each CPU.
  Write("sys/devices/system/cpu/online", "0-3\n");
  Write("sys/devices/cpu_core/cpus", "0-1\n");
  Write("sys/devices/cpu_atom/cpus", "2-3\n");
  EXPECT_EQ(::Types(CpuIdentitiesAt(Root(), {3, 0}, std::nullopt)), (Types{"cpu_atom", "cpu_core"}));
  fs::remove_all(root_ / "sys/devices/cpu_core");
  fs::remove_all(root_ / "sys/devices/cpu_atom");

  // Arm big.LITTLE: capacity and part (MIDR_EL1 bits 15:4) over every online CPU.
  Arm(0, 446, "0x00000000410fd050");
  Arm(1, 446, "0x00000000410fd050");
  Arm(2, 1024, "0x00000000411fd0b0");
  Arm(3, 1024, "0x00000000411fd0b0");
  EXPECT_EQ(::Types(CpuIdentitiesAt(Root(), {0, 2}, std::nullopt)),
            (Types{"capacity 446 part 0xd05", "capacity 1024 part 0xd0b"}));
  // Asked for the little cores alone, they still differ from the big ones.
  EXPECT_EQ(::Types(CpuIdentitiesAt(Root(), {1}, std::nullopt)), (Types{"capacity 446 part 0xd05"}));
  // One kind over the machine: nothing to tell.
  Arm(2, 446, "0x00000000410fd050");
  Arm(3, 446, "0x00000000410fd050");
  EXPECT_EQ(::Types(CpuIdentitiesAt(Root(), {0, 2}, std::nullopt)), (Types{std::nullopt, std::nullopt}));
  // Same part, other capacity (a binned core).
  fs::remove(root_ / (Cpu(3) + "regs/identification/midr_el1"));
  Write(Cpu(3) + "cpu_capacity", "512\n");
  EXPECT_EQ(::Types(CpuIdentitiesAt(Root(), {3}, std::nullopt)), (Types{"capacity 512"}));
}

}  // namespace
