/*
 * Checks the rules behind starting workers on Windows: how many processors count as usable, where
 * an index falls among processor groups, how the executable is found and its command line built,
 * and how text is cased and encoded. The processor and launch tests pass every reading in as an
 * argument, so their results do not depend on the machine. The culture and code page conversions
 * go through the system, so its language data matters there. No test leaves state behind for
 * another.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/windows/culture_factory.h"
#include "platform/windows/launch_rules.h"
#include "platform/windows/processor_rules.h"
#include "platform/windows/support.h"

namespace {

using namespace platform::windows;

// The group total is used only when both the process and the machine have several groups;
// otherwise the set bits of the mask are counted. A job rate is in hundredths of a percent and is
// rounded up: 8 * 3750 / 10000 is exactly 3, while 3751 gives 3.0008 and so 4. The smaller of the
// two limits wins: mask 0x3 allows 2 although half of 8 is 4.
TEST(WindowsProcessorCount, TableOfReadings) {
  // A rate that was read but has no flags set; like an absent rate, it must cap nothing.
  const JobCpuRate no_rate{0, 0};
  const struct {
    ProcessorReadings readings;
    std::int32_t expected;
  } cases[] = {
      {{1, {8}, 0xFF, 8, std::nullopt}, 8},
      {{1, {16}, 0x0F0F, 16, std::nullopt}, 8},
      {{1, {64}, 0, 64, std::nullopt}, 64},          // a zero mask counts as 64
      {{1, {8}, std::nullopt, 8, std::nullopt}, 1},  // unreadable mask
      {{std::nullopt, {}, 0x3, 2, std::nullopt}, 2},
      {{2, {64, 32}, 0xFFFF, 96, std::nullopt}, 96},  // several groups: all active ones
      {{1, {64, 32}, 0xFFFF, 96, std::nullopt}, 16},  // one group for the process
      {{2, {64}, 0xFFFF, 64, std::nullopt}, 16},      // one group on the machine
      {{1, {8}, 0xFF, 8, no_rate}, 8},
      {{1, {8}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 5000}}, 4},  // hard cap, half of 8
      {{1, {8}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 1}}, 1},     // rounded up
      {{1, {8}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 3750}}, 3},
      {{1, {8}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 3751}}, 4},
      {{1, {8}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 10000}}, 8},  // 100 %: no cap
      {{1, {8}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 0}}, 8},
      {{1, {8}, 0xFF, 8, JobCpuRate{0x4, 1000}}, 8},                // not enabled
      {{1, {8}, 0xFF, 8, JobCpuRate{0x1 | 0x10, 2500u << 16}}, 2},  // MaxRate, high half
      {{1, {8}, 0xFF, 8, JobCpuRate{0x1 | 0x10, 2500}}, 8},         // MinRate alone caps nothing
      {{1, {8}, 0x3, 8, JobCpuRate{0x1 | 0x4, 5000}}, 2},           // the mask stays tighter
      {{2, {64, 64}, 0, 128, JobCpuRate{0x1 | 0x4, 2500}}, 32},     // T is the groups' total
  };
  for (const auto& c : cases) EXPECT_EQ(CountProcessors(c.readings), c.expected);
}

// The index is reduced by each group's size until it fits: 95 - 64 = 31 lies in group 1, while 96
// - 64 - 32 = 0 is the first of group 2. The sizes add up to 104, so 103 is the last valid index.
TEST(WindowsProcessorGroups, GlobalIndexToGroupAndNumber) {
  const std::vector<std::uint32_t> groups = {64, 32, 8};
  const struct {
    std::int32_t index;
    std::optional<GroupProcessor> expected;
  } cases[] = {
      {0, GroupProcessor{0, 0}},   {63, GroupProcessor{0, 63}}, {64, GroupProcessor{1, 0}},
      {95, GroupProcessor{1, 31}}, {96, GroupProcessor{2, 0}},  {103, GroupProcessor{2, 7}},
      {104, std::nullopt},         {-1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessorInGroups(groups, c.index), c.expected) << c.index;
}

// The quotes are there even though the name has no blank; the arguments follow unquoted, separated
// by single blanks.
TEST(WindowsLaunch, CommandLineKeepsTheQuotedName) {
  EXPECT_EQ(CommandLine(u"Heatspindle", {u"core", u"0"}), u"\"Heatspindle\" core 0");
  EXPECT_EQ(CommandLine(u"Heatspindle", {u"core", u"-2147483648"}), u"\"Heatspindle\" core -2147483648");
}

// The search order is the program's own directory, the system directory, then the entries of the
// path. Path entries count only if they are absolute, so a file in the current directory is never
// chosen.
TEST(WindowsLaunch, ExecutableIsFoundOnlyInTrustedDirectories) {
  // The two relative paths are listed as present on purpose: a search that tried "." or "bin"
  // would find them and fail the test.
  const std::set<std::u16string> present = {u"C:\\app\\Heatspindle.exe", u"C:\\tools\\Heatspindle.exe",
                                            u"C:\\windows\\system32\\Heatspindle.exe", u".\\Heatspindle.exe",
                                            u"bin\\Heatspindle.exe"};
  // Paths are compared as exact text, so the search must add a separator after a directory without
  // one and must not double the one in "C:\app\".
  const auto exists = [&](const std::u16string& path) { return present.count(path) > 0; };
  const auto find = [&](std::u16string_view own, std::u16string_view system, std::u16string_view path) {
    return FindExecutable(u"Heatspindle.exe", own, system, u"C:\\windows", path, exists);
  };
  EXPECT_EQ(find(u"C:\\app\\", u"C:\\windows\\system32", u"C:\\tools"), u"C:\\app\\Heatspindle.exe");
  EXPECT_EQ(find(u"C:\\other\\", u"C:\\windows\\system32", u"C:\\tools"),
            u"C:\\windows\\system32\\Heatspindle.exe");
  // Relative and empty entries are skipped, and the quotes around the last entry are removed
  // before the file name is appended.
  EXPECT_EQ(find(u"C:\\other\\", u"C:\\sys", u".;bin;;\"C:\\tools\""), u"C:\\tools\\Heatspindle.exe");
  // "\tools" has no drive and so depends on the current one; it is skipped like the relative
  // entries.
  EXPECT_EQ(find(u"C:\\other\\", u"C:\\sys", u".;bin;\\tools;"), std::nullopt);
  EXPECT_TRUE(IsAbsolutePath(u"\\\\server\\share"));
  // A drive letter without a backslash is relative to that drive's current directory.
  EXPECT_FALSE(IsAbsolutePath(u"C:relative"));
}

// Codes 193 and 216 have a fixed text that overrides any system message. Other codes use the
// system's message without its trailing line break, and a message that is absent or blank falls
// back to the code in lower-case hex.
TEST(WindowsLaunch, StartErrorTexts) {
  const std::u16string not_valid =
      u"The specified executable is not a valid application for this OS platform.";
  EXPECT_EQ(StartErrorText(193, u"ignored"), not_valid);
  EXPECT_EQ(StartErrorText(216, std::nullopt), not_valid);
  EXPECT_EQ(StartErrorText(2, u"The system cannot find the file specified.\r\n"),
            u"The system cannot find the file specified.");
  EXPECT_EQ(StartErrorText(0xDEAD, std::nullopt), u"Unknown error (0xdead)");
  EXPECT_EQ(StartErrorText(0xDEAD, u" \r\n"), u"Unknown error (0xdead)");
}

TEST(WindowsCulture, NlsCasingComparisonAndSigns) {
  const auto english = MakeNlsCulture(u"en-US");
  EXPECT_EQ(english->ToLower(u"CoRES"), u"cores");
  EXPECT_TRUE(english->EqualIgnoringCase(u"ALL", u"all"));
  // The trailing blank counts: the comparison ignores case but does not trim.
  EXPECT_FALSE(english->EqualIgnoringCase(u"all ", u"all"));
  EXPECT_EQ(english->Signs().positive, u"+");
  EXPECT_EQ(english->Signs().negative, u"-");
  const auto turkish = MakeNlsCulture(u"tr-TR");
  EXPECT_EQ(turkish->ToLower(u"I"), u"\u0131");
  EXPECT_EQ(turkish->ToLower(u"COUNT"), u"count");
  EXPECT_TRUE(turkish->EqualIgnoringCase(u"ALL", u"all"));
}

// The system rejects a conversion that passes this flag to a page not supporting it, so those
// pages must get 0. 57001 and 57012 lie just outside the range 57002 to 57011 and pin both of its
// ends.
TEST(WindowsCodePage, BestFitIsOffWhereThePageTakesTheFlag) {
  const struct {
    std::uint32_t code_page;
    std::uint32_t flags;
  } cases[] = {
      {1252, 0x400},  {1256, 0x400}, {437, 0x400}, {932, 0x400}, {20127, 0x400}, {57001, 0x400},
      {57012, 0x400}, {65001, 0},    {65000, 0},   {54936, 0},   {52936, 0},     {50220, 0},
      {50229, 0},     {57002, 0},    {57011, 0},   {42, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NoBestFitFlags(c.code_page), c.flags) << c.code_page;
}

// Written through the system's own conversion: what best fit would show is
// in the comments.
TEST(WindowsCodePage, CharactersThePageCannotShowBecomeQuestionMarks) {
  const struct {
    std::u16string text;
    std::uint32_t code_page;
    std::string bytes;
  } cases[] = {
      {u"\uFF15", 1252, "?"},    // 5
      {u"\u22122", 1252, "?2"},  // -2
      {u"\u3000", 1252, "?"},    // a blank
      {u"\u0130", 1252, "?"},    // I
      {u"\u0663", 1256, "?"},    // 3
      {u"\u0663", 1252, "?"},    // 3
      {u"\u0639 \u00E9", 1256, "\xDA \xE9"},
      {u"\u00E9x", 1252, "\xE9x"},
      {u"\u0130", 1254, "\xDD"},
      {u"\uFF15", 932, "\x82\x54"},  // Shift JIS has it
      {u"\xD800x", 1252, "?x"},      // a lone surrogate
      {u"\uFF15\u2212\u0130", 65001, "\xEF\xBC\x95\xE2\x88\x92\xC4\xB0"},
      {u"\U0001F600", 65001, "\xF0\x9F\x98\x80"},
      {u"\xD800x\xDC00", 65001, "?x?"},
      {u"+\uFF15", 65000, "+-+/xU-"},
      {u"Unknown core number \"5\", ignore it.\r\n", 1256, "Unknown core number \"5\", ignore it.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToCodePage(c.text, c.code_page), c.bytes) << c.code_page;
}

}  // namespace
