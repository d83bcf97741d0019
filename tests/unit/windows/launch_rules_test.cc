/*
 * Checks how a program start is put together on Windows: quoting the command line, finding the
 * executable and wording a failed start. No file is touched, as the search asks a callback that
 * answers from a fixed set of paths.
 */
#include "platform/windows/launch_rules.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace platform::windows;

TEST(WindowsLaunch, CommandLineKeepsTheQuotedName) {
  EXPECT_EQ(CommandLine(u"Heatspindle", {u"core", u"0"}), u"\"Heatspindle\" core 0");
  EXPECT_EQ(CommandLine(u"Heatspindle", {u"core", u"-2147483648"}), u"\"Heatspindle\" core -2147483648");
}

TEST(WindowsLaunch, ArgumentsAreQuotedAsTheCRuntimeSplitsThem) {
  const struct {
    std::u16string argument;
    std::u16string quoted;
  } cases[] = {
      {u"cores", u"cores"},
      {u"-1", u"-1"},
      {u"C:\\dir\\", u"C:\\dir\\"},
      {u"", u"\"\""},
      {u"all 3", u"\"all 3\""},
      {u"tab\there", u"\"tab\there\""},
      {u"a\"b", u"\"a\\\"b\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"C:\\my dir\\", u"\"C:\\my dir\\\\\""},
      {u"a\\b c", u"\"a\\b c\""},
      {u"\u00e9 \U0001F600", u"\"\u00e9 \U0001F600\""},
  };
  // Backslashes are doubled only before a quote, the closing one included: `C:\dir\` stays bare,
  // while `C:\my dir\` is quoted and ends in two. An empty argument needs its quotes, or it would
  // vanish.
  for (const auto& c : cases) EXPECT_EQ(QuotedArgument(c.argument), c.quoted);
}

TEST(WindowsLaunch, ExecutableIsFoundOnlyInTrustedDirectories) {
  const std::set<std::u16string> present = {u"C:\\app\\Heatspindle.exe", u"C:\\tools\\Heatspindle.exe",
                                            u"C:\\windows\\system32\\Heatspindle.exe", u".\\Heatspindle.exe",
                                            u"bin\\Heatspindle.exe"};
  const auto exists = [&](const std::u16string& path) { return present.count(path) > 0; };
  const auto find = [&](std::u16string_view own, std::u16string_view system, std::u16string_view path) {
    return FindExecutable(u"Heatspindle.exe", own, system, u"C:\\windows", path, exists);
  };
  EXPECT_EQ(find(u"C:\\app\\", u"C:\\windows\\system32", u"C:\\tools"), u"C:\\app\\Heatspindle.exe");
  EXPECT_EQ(find(u"C:\\other\\", u"C:\\windows\\system32", u"C:\\tools"),
            u"C:\\windows\\system32\\Heatspindle.exe");
  // `.` and `bin` are skipped although the set holds the name under both: relative entries depend
  // on the current directory. The empty entry is passed over and the quotes around the last are
  // removed.
  EXPECT_EQ(find(u"C:\\other\\", u"C:\\sys", u".;bin;;\"C:\\tools\""), u"C:\\tools\\Heatspindle.exe");
  EXPECT_EQ(find(u"C:\\other\\", u"C:\\sys", u".;bin;\\tools;"), std::nullopt);
  EXPECT_TRUE(IsAbsolutePath(u"\\\\server\\share"));
  // A drive without a backslash is relative to that drive's current directory.
  EXPECT_FALSE(IsAbsolutePath(u"C:relative"));
}

TEST(WindowsLaunch, StartErrorTexts) {
  const std::u16string not_valid =
      u"The specified executable is not a valid application for this OS platform.";
  // 193 and 216 get the fixed text, whatever message is passed.
  EXPECT_EQ(StartErrorText(193, u"ignored"), not_valid);
  EXPECT_EQ(StartErrorText(216, std::nullopt), not_valid);
  EXPECT_EQ(StartErrorText(2, u"The system cannot find the file specified.\r\n"),
            u"The system cannot find the file specified.");
  EXPECT_EQ(StartErrorText(0xDEAD, std::nullopt), u"Unknown error (0xdead)");
  // A message that is blank once trimmed counts as none.
  EXPECT_EQ(StartErrorText(0xDEAD, u" \r\n"), u"Unknown error (0xdead)");
}

}  // namespace
