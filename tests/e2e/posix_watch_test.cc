// The soak's Linux readings on this machine, read back through the OS: the
// CPU each processor index names, and a process's migrations.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/posix_child.h"
#include "platform/load_watch.h"
#include "platform/processor_count.h"

namespace {

// This process's affinity, put back when dropped.
class SavedAffinity {
 public:
  SavedAffinity() { sched_getaffinity(0, sizeof saved_, &saved_); }
  SavedAffinity(const SavedAffinity&) = delete;
  SavedAffinity& operator=(const SavedAffinity&) = delete;
  ~SavedAffinity() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_{};
};

bool Pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(pid, sizeof set, &set) == 0;
}

TEST(PosixWatch, EachIndexNamesTheCpuItRunsOn) {
  const std::int32_t count = platform::ProcessorCount();
  std::vector<std::int32_t> indices;
  indices.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) indices.push_back(i);
  const auto identities = platform::ReadCpuIdentities(indices);
  ASSERT_EQ(identities.size(), indices.size());
  const SavedAffinity saved;
  for (const platform::CpuIdentity& identity : identities) {
    SCOPED_TRACE(identity.os_name);
    ASSERT_GE(identity.os_cpu, 0);
    ASSERT_LT(identity.os_cpu, CPU_SETSIZE);
    ASSERT_TRUE(Pin(0, identity.os_cpu));
    EXPECT_EQ(sched_getcpu(), identity.os_cpu);
    EXPECT_EQ(identity.os_name, "kernel CPU " + std::to_string(identity.os_cpu));
    EXPECT_TRUE(std::ranges::binary_search(identity.siblings, identity.index));
    for (const std::int32_t sibling : identity.siblings) {
      // A sibling is on the same core, and says so of this processor.
      if (sibling >= count) continue;  // numbered beyond a CPU quota's count
      EXPECT_EQ(identities[static_cast<std::size_t>(sibling)].core, identity.core);
      EXPECT_EQ(identities[static_cast<std::size_t>(sibling)].siblings, identity.siblings);
    }
  }
}

// The count once it has passed `above`, waiting up to 5 s for the kernel to
// move the process; the last count read when it does not.
std::optional<std::uint64_t> MigrationsAbove(pid_t pid, std::uint64_t above) {
  std::optional<std::uint64_t> count;
  for (int wait = 0; wait < 500; ++wait) {
    count = platform::ReadMigrations(pid);
    if (!count || *count > above) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count;
}

TEST(PosixWatch, MigrationsRiseWhenTheProcessIsMoved) {
  if (const auto reason = platform::MigrationsReason()) GTEST_SKIP() << *reason;
  const auto identities = platform::ReadCpuIdentities({0, platform::ProcessorCount() - 1});
  if (identities[0].os_cpu == identities[1].os_cpu) GTEST_SKIP() << "one processor";
  const int cpus[] = {identities[0].os_cpu, identities[1].os_cpu};
  e2e::Child spinner({"/bin/sh", "-c", "while :; do :; done"});
  ASSERT_TRUE(Pin(spinner.pid(), cpus[0]));
  auto count = platform::ReadMigrations(spinner.pid());
  ASSERT_TRUE(count);
  // Pinned, it stays where it is: the count holds (it may have moved once,
  // onto the CPU it was pinned to, just before).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  count = platform::ReadMigrations(spinner.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(platform::ReadMigrations(spinner.pid()), count);
  for (int move = 1; move <= 4; ++move) {
    SCOPED_TRACE(move);
    ASSERT_TRUE(Pin(spinner.pid(), cpus[move % 2]));
    const auto moved = MigrationsAbove(spinner.pid(), *count);
    ASSERT_TRUE(moved);
    EXPECT_GT(*moved, *count);
    count = moved;
  }
}

TEST(PosixWatch, NoMigrationsOfAProcessThatIsGone) {
  pid_t pid = 0;
  {
    e2e::Child sleeper({"/bin/sleep", "60"});
    pid = sleeper.pid();
    // Ended by its group, which it leads once started (later under QEMU).
    for (int wait = 0; wait < 500 && getpgid(pid) != pid; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!platform::MigrationsReason()) {
      EXPECT_TRUE(platform::ReadMigrations(pid));
    }
  }  // killed and reaped
  EXPECT_FALSE(platform::ReadMigrations(pid));
}

}  // namespace
