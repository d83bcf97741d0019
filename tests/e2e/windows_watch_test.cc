// The soak's Windows readings (under Wine on Linux), by the platform code
// alone: a reading made for every worker every interval leaves no handle open.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/load_watch.h"

namespace {

// SystemHandleInformation, as ntdll fills it: Wine's GetProcessHandleCount
// answers 0 whatever is open, but this table it fills from its server.
constexpr ULONG kSystemHandleInformation = 16;
struct HandleEntry {
  USHORT process_id;
  USHORT back_trace_index;
  UCHAR object_type;
  UCHAR attributes;
  USHORT handle;
  PVOID object;
  ULONG granted_access;
};
struct HandleTable {
  ULONG count;
  HandleEntry entries[1];
};
extern "C" LONG NTAPI NtQuerySystemInformation(ULONG, PVOID, ULONG, PULONG);

// The handles this process holds now; none when the table cannot be read.
std::optional<std::size_t> OwnHandles() {
  std::vector<std::uint64_t> buffer(1 << 16);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG length = 0;
    const ULONG size = static_cast<ULONG>(buffer.size() * sizeof buffer[0]);
    const LONG status = NtQuerySystemInformation(kSystemHandleInformation, buffer.data(), size, &length);
    if (status >= 0) {
      const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
      std::size_t own = 0;
      const auto id = static_cast<USHORT>(GetCurrentProcessId());
      for (ULONG i = 0; i < table->count; ++i) own += table->entries[i].process_id == id ? 1 : 0;
      return own;
    }
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, length / sizeof buffer[0] + 1024));
  }
  return std::nullopt;
}

TEST(WindowsWatch, TheHandleCountSeesHandlesOpened) {
  const auto before = OwnHandles();
  ASSERT_TRUE(before);
  std::vector<HANDLE> events;
  for (int i = 0; i < 50; ++i) events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const auto during = OwnHandles();
  for (const HANDLE event : events) CloseHandle(event);
  ASSERT_TRUE(during);
  EXPECT_GE(*during, *before + 50);
  EXPECT_LE(OwnHandles().value_or(0), *before + 5);
}

TEST(WindowsWatch, ReadingsLeaveNoHandleOpen) {
  const auto id = static_cast<std::int64_t>(GetCurrentProcessId());
  // The first readings open what is kept for good (ntdll's entries, the processor readings).
  platform::ReadKnownProcess(id);
  platform::ReadNewProcess(id);
  platform::ChildrenOf(id);
  platform::ReadCpuIdentities({0});
  const auto before = OwnHandles();
  ASSERT_TRUE(before);
  constexpr std::size_t kReadings = 200;
  for (std::size_t i = 0; i < kReadings; ++i) {
    ASSERT_TRUE(platform::ReadKnownProcess(id));  // the reading made of every worker every interval
    ASSERT_TRUE(platform::ReadNewProcess(id));
  }
  for (std::size_t i = 0; i < 20; ++i) platform::ChildrenOf(id);
  const auto after = OwnHandles();
  ASSERT_TRUE(after);
  EXPECT_LE(*after, *before + 5) << "before " << *before << ", after " << kReadings << " readings " << *after;
}

TEST(WindowsWatch, IdentitiesNameGroupAndNumber) {
  const auto identities = platform::ReadCpuIdentities({0});
  ASSERT_EQ(identities.size(), 1U);
  EXPECT_EQ(identities[0].group, 0);
  EXPECT_EQ(identities[0].os_cpu, 0);
  EXPECT_EQ(identities[0].os_name, "group 0 CPU 0");
  EXPECT_FALSE(platform::ReadMigrations(GetCurrentProcessId()));
  EXPECT_EQ(platform::MigrationsReason(), "Windows keeps no record of the processors a thread ran on");
}

}  // namespace
