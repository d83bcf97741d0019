#include "platform/posix/machine_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "unit/posix/watch_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::posix;
using namespace std::string_literals;
using watch_test::WatchFixture;

TEST_F(WatchFixture, MachineInfoOnX86AndArm) {
  Write("proc/sys/kernel/hostname", "box\n");
  Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\nprocessor\t: 1\n");
  Write("sys/devices/system/cpu/online", "0-2,5\n");
  auto info = ReadMachineInfoAt(Root());
  EXPECT_EQ(info.host, "box");
  EXPECT_EQ(info.cpu_model, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(info.online_processors, 4);
  EXPECT_EQ(info.os, "");

  Write("proc/cpuinfo", "processor\t: 0\nCPU implementer\t: 0x41\nCPU part\t: 0xd0c\n");
  fs::remove(root_ / "sys/devices/system/cpu/online");
  Write("proc/stat", "cpu 1 1 1 1\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n");
  info = ReadMachineInfoAt(Root());
  EXPECT_EQ(info.cpu_model, "CPU implementer 0x41 part 0xd0c");
  EXPECT_EQ(info.online_processors, 2);
  Write("proc/device-tree/model", "Raspberry Pi 4 Model B\0"s);
  EXPECT_EQ(ReadMachineInfoAt(Root()).cpu_model, "Raspberry Pi 4 Model B");
}

}  // namespace
