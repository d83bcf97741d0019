#include "platform/posix/launch_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace platform::posix;

TEST(PosixLookup, OwnDirectoryThenAbsolutePathEntriesOnly) {
  const std::set<std::string> present = {"/opt/hs/Heatspindle", "/usr/bin/Heatspindle", "bin/Heatspindle",
                                         "Heatspindle", "./Heatspindle"};
  const auto exists = [&](const std::string& path) { return present.count(path) > 0; };
  EXPECT_EQ(FindExecutable("Heatspindle", "/opt/hs/", "/usr/bin", exists), "/opt/hs/Heatspindle");
  EXPECT_EQ(FindExecutable("Heatspindle", "/elsewhere/", "/usr/bin", exists), "/usr/bin/Heatspindle");
  EXPECT_EQ(FindExecutable("Heatspindle", "/elsewhere/", "::.:bin:/nowhere:/usr/bin/:", exists),
            "/usr/bin/Heatspindle");
  EXPECT_EQ(FindExecutable("Heatspindle", "", ".:bin::", exists), std::nullopt);
  EXPECT_EQ(FindExecutable("Heatspindle", "", "", exists), std::nullopt);
}

}  // namespace
