/*
 * Feeds command lines to front_end::Decide and compares the decision it returns; no worker is
 * started. The local Decide wraps a fixed processor count in the callback that the front end
 * expects, and one test passes its own callback to see whether it is called at all. FakeCulture
 * supplies ASCII casing and chosen signs, while UnfoldingCulture leaves case alone, which
 * separates what the front end folds itself from what it leaves to the culture.
 */
#include "front_end/dispatch.h"

#include <gtest/gtest.h>

#include "unit/fake_culture.h"

namespace {

using front_end::Action;

// With eight processors, 7 is the highest index "core" accepts and 8 the first it refuses, while 8
// is still a valid count. The table uses both sides of that edge.
constexpr std::int32_t kProcessors = 8;

// Hides the callback from tests that don't care when the count is read.
front_end::Decision Decide(const std::vector<std::u16string>& arguments, std::int32_t processor_count,
                           const platform::Culture& culture) {
  return front_end::Decide(
      arguments, [=] { return processor_count; }, culture);
}

// One row of the table. `value` is the index for kRunCore and the count for kRunCount, and the
// defaults let a row stop after the last field that matters to it.
struct DispatchCase {
  std::vector<std::u16string> arguments;
  Action action;
  std::int32_t status = 0;
  std::int32_t value = 0;
  std::vector<std::int32_t> indices = {};
  std::vector<std::u16string> lines = {};
};

// Narrows each character on its own, so only ASCII text stays readable, which is enough for a
// trace. The brackets tell no argument, shown as nothing, from one empty argument, shown as "[]".
std::string Shown(const std::vector<std::u16string>& arguments) {
  std::string shown;
  for (const auto& argument : arguments) shown += "[" + std::string(argument.begin(), argument.end()) + "]";
  return shown;
}

const std::u16string kNoCore = u"No valid core, exit.";
const std::u16string kNoCount = u"No valid count, exit.";

// The rows fix some rules that are easy to break. Blanks around a number are accepted, but " core"
// is no mode word and "all " is no count. "cores" keeps order and duplicates, so 2, x, 2, 99, -1
// becomes 2, 2, -1. A count above the limit is lowered to 8, but one beyond the 32-bit range, such
// as 2147483648, exits with -3.
TEST(Dispatch, Table) {
  const std::vector<DispatchCase> cases = {
      // Help, status 1.
      {{}, Action::kPrintHelp, 1},
      {{u"help"}, Action::kPrintHelp, 1},
      {{u"-h"}, Action::kPrintHelp, 1},
      {{u"/?"}, Action::kPrintHelp, 1},
      {{u""}, Action::kPrintHelp, 1},
      {{u" core", u"0"}, Action::kPrintHelp, 1},
      {{u"core"}, Action::kPrintHelp, 1},
      {{u"core", u"1", u"2"}, Action::kPrintHelp, 1},
      {{u"count"}, Action::kPrintHelp, 1},
      {{u"count", u"all", u"3"}, Action::kPrintHelp, 1},
      {{u"corex", u"1"}, Action::kPrintHelp, 1},
      // core
      {{u"core", u"0"}, Action::kRunCore, 0, 0},
      {{u"CORE", u"7"}, Action::kRunCore, 0, 7},
      {{u"core", u"-0"}, Action::kRunCore, 0, 0},
      {{u"core", u"+0"}, Action::kRunCore, 0, 0},
      {{u"core", u"000"}, Action::kRunCore, 0, 0},
      {{u"core", u" 0 "}, Action::kRunCore, 0, 0},
      {{u"core", u"8"}, Action::kExit, -2, 0, {}, {kNoCore}},
      {{u"core", u"-1"}, Action::kExit, -2, 0, {}, {kNoCore}},
      {{u"core", u"1.0"}, Action::kExit, -2, 0, {}, {kNoCore}},
      {{u"core", u"0x1"}, Action::kExit, -2, 0, {}, {kNoCore}},
      {{u"core", u"2147483648"}, Action::kExit, -2, 0, {}, {kNoCore}},
      // cores
      {{u"cores"}, Action::kExit, -2, 0, {}, {kNoCore}},
      {{u"Cores", u"1", u"2"}, Action::kRunIndices, 0, 0, {1, 2}},
      {{u"cores", u"2", u"x", u"2", u"99", u"-1"},
       Action::kRunIndices,
       0,
       0,
       {2, 2, -1},
       {u"Unknown core number \"x\", ignore it.", u"Unknown core number \"99\", ignore it."}},
      {{u"cores", u"-5"}, Action::kRunIndices, 0, 0, {-5}},
      {{u"cores", u"8", u" abc "},
       Action::kExit,
       -2,
       0,
       {},
       {u"Unknown core number \"8\", ignore it.", u"Unknown core number \" abc \", ignore it.", kNoCore}},
      // count
      {{u"count", u"0"}, Action::kRunCount, 0, 0},
      {{u"count", u"3"}, Action::kRunCount, 0, 3},
      {{u"count", u"8"}, Action::kRunCount, 0, 8},
      {{u"COUNT", u"ALL"}, Action::kRunCount, 0, 8},
      {{u"count", u"aLl"}, Action::kRunCount, 0, 8},
      {{u"count", u"12"},
       Action::kRunCount,
       0,
       8,
       {},
       {u"The number exceeds the system core limit, use \"8\" instead of \"12\"."}},
      {{u"count", u"0012"},
       Action::kRunCount,
       0,
       8,
       {},
       {u"The number exceeds the system core limit, use \"8\" instead of \"12\"."}},
      {{u"count", u"+12"},
       Action::kRunCount,
       0,
       8,
       {},
       {u"The number exceeds the system core limit, use \"8\" instead of \"12\"."}},
      {{u"count", u"2147483647"},
       Action::kRunCount,
       0,
       8,
       {},
       {u"The number exceeds the system core limit, use \"8\" instead of \"2147483647\"."}},
      {{u"count", u"2147483648"}, Action::kExit, -3, 0, {}, {kNoCount}},
      {{u"count", u"-1"}, Action::kExit, -3, 0, {}, {kNoCount}},
      {{u"count", u"all "}, Action::kExit, -3, 0, {}, {kNoCount}},
      {{u"count", u""}, Action::kExit, -3, 0, {}, {kNoCount}},
  };
  const FakeCulture culture;
  for (const DispatchCase& c : cases) {
    const front_end::Decision decision = Decide(c.arguments, kProcessors, culture);
    SCOPED_TRACE(Shown(c.arguments));
    EXPECT_EQ(decision.action, c.action);
    // Lines are compared for every row, so a row that lists none also demands that none are
    // printed.
    EXPECT_EQ(decision.lines, c.lines);
    // Status, index, count and indices are each compared only for the actions that use them; the
    // defaults in other rows claim nothing.
    if (c.action == Action::kPrintHelp || c.action == Action::kExit) {
      EXPECT_EQ(decision.status, c.status);
    }
    if (c.action == Action::kRunCore) {
      EXPECT_EQ(decision.index, c.value);
    }
    if (c.action == Action::kRunCount) {
      EXPECT_EQ(decision.count, c.value);
    }
    if (c.action == Action::kRunIndices) {
      EXPECT_EQ(decision.indices, c.indices);
    }
  }
}

// A worker for a negative index, and every other decision the count has no
// part in, reads no processor files.
TEST(Dispatch, AsksForTheCountOnlyWhenItDecides) {
  // A negative index or count is settled without knowing the limit, as is text that is no number.
  // In "cores -1 3" it is the 3 that needs the comparison. "count 3" asks as well, since it might
  // have to be lowered.
  const struct {
    std::vector<std::u16string> arguments;
    bool asks;
  } cases[] = {
      {{}, false},
      {{u"help"}, false},
      {{u"core"}, false},
      {{u"core", u"-1"}, false},
      {{u"core", u"x"}, false},
      {{u"core", u"-2147483648"}, false},
      {{u"cores", u"-1", u"-1", u"x"}, false},
      {{u"count", u"-1"}, false},
      {{u"count", u"x"}, false},
      {{u"core", u"0"}, true},
      {{u"cores", u"-1", u"3"}, true},
      {{u"count", u"all"}, true},
      {{u"count", u"3"}, true},
  };
  const FakeCulture culture;
  for (const auto& c : cases) {
    SCOPED_TRACE(Shown(c.arguments));
    bool asked = false;
    const auto decision = front_end::Decide(
        c.arguments,
        [&] {
          // Records the call and still returns a usable count, so the decision can run to its end.
          asked = true;
          return kProcessors;
        },
        culture);
    EXPECT_EQ(asked, c.asks);
    // Deciding again through the plain wrapper must give the same status, so recording the call
    // has not changed the outcome.
    EXPECT_EQ(decision.status, Decide(c.arguments, kProcessors, culture).status);
  }
}

// A culture that folds nothing: what a process without its culture library,
// or a collation that reads "ll" as one letter, gives for ASCII text.
class UnfoldingCulture final : public platform::Culture {
 public:
  // Both methods leave case as it is, so "COUNT" can match "count" under this culture only if the
  // front end folds ASCII letters itself.
  std::u16string ToLower(std::u16string_view text) const override { return std::u16string(text); }
  bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) const override { return a == b; }
  platform::NumberSigns Signs() const override { return {u"+", u"-"}; }
};

TEST(Dispatch, AsciiModeWordsAndAllMatchInAnyCaseUnderEveryCulture) {
  const UnfoldingCulture culture;
  // Each pair mixes case differently in the mode word and in "all", so both comparisons must
  // ignore ASCII case on their own.
  for (const auto& arguments : std::vector<std::vector<std::u16string>>{
           {u"COUNT", u"ALL"}, {u"count", u"AlL"}, {u"Count", u"alL"}, {u"coUNT", u"aLL"}}) {
    SCOPED_TRACE(Shown(arguments));
    const auto decision = Decide(arguments, kProcessors, culture);
    EXPECT_EQ(decision.action, Action::kRunCount);
    EXPECT_EQ(decision.count, kProcessors);
  }
  // "core" and "cores" need the same folding. The second check reads the indices, which shows that
  // the argument after the folded word is still parsed.
  EXPECT_EQ(Decide({u"CORE", u"3"}, kProcessors, culture).action, Action::kRunCore);
  EXPECT_EQ(Decide({u"CoReS", u"3"}, kProcessors, culture).indices, std::vector<std::int32_t>{3});
  // Anything else is still the culture's to compare.
  EXPECT_EQ(Decide({u"count", u"\uFF41ll"}, kProcessors, culture).status, -3);
  // The extra letter is not ASCII, and this culture folds nothing, so the word equals no mode and
  // help is printed.
  EXPECT_EQ(Decide({u"CORE\u0130", u"3"}, kProcessors, culture).action, Action::kPrintHelp);
}

// The smallest machine: index 1 equals the count and is already out of range, so a comparison with
// <= would show up here.
TEST(Dispatch, OneProcessorAcceptsOnlyIndexZero) {
  const FakeCulture culture;
  EXPECT_EQ(Decide({u"core", u"0"}, 1, culture).action, Action::kRunCore);
  EXPECT_EQ(Decide({u"core", u"1"}, 1, culture).status, -2);
}

TEST(Dispatch, CultureSignsReachEveryParse) {
  const FakeCulture swedish({u"+", u"\u2212"});
  EXPECT_EQ(Decide({u"cores", u"\u22123"}, kProcessors, swedish).indices, std::vector<std::int32_t>{-3});
  const FakeCulture persian({u"\u200E+", u"\u200E\u2212"});
  // The ASCII minus still works although this culture's own sign has two characters, and -0 is
  // index 0.
  EXPECT_EQ(Decide({u"core", u"-0"}, kProcessors, persian).action, Action::kRunCore);
  EXPECT_EQ(Decide({u"cores", u"\u200E\u22123"}, kProcessors, persian).indices,
            std::vector<std::int32_t>{-3});
}

}  // namespace
