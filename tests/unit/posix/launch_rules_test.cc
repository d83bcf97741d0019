#include "platform/posix/launch_rules.h"

#include <gtest/gtest.h>

#include <cerrno>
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

// What execve gives for a file that is no program here: ENOEXEC for a
// mangled ELF, another architecture's, an object file or text without "#!";
// ELIBBAD for an ELF whose interpreter is not one. A missing interpreter
// (ENOENT) or a short one (EIO) keeps the system's words.
TEST(PosixStartError, FilesThatAreNoProgramHereGetTheFixedText) {
  const std::u16string fixed = u"The specified executable is not a valid application for this OS platform.";
  const struct {
    int error;
    std::u16string expected;
  } cases[] = {
      {ENOEXEC, fixed},         {ELIBBAD, fixed},         {ENOENT, u"system text"}, {EIO, u"system text"},
      {EACCES, u"system text"}, {EINVAL, u"system text"}, {EAGAIN, u"system text"}, {0, u"system text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartErrorText(c.error, u"system text"), c.expected) << c.error;
  }
}

}  // namespace
