#include "front_end/dispatch.h"

#include <gtest/gtest.h>

#include "dispatch_table.h"
#include "unit/fake_culture.h"

namespace {

using front_end::Action;

constexpr std::int32_t kProcessors = dispatch_table::kProcessors;

// Hides the callback from tests that don't care when the count is read.
front_end::Decision Decide(const std::vector<std::u16string>& arguments, std::int32_t processor_count,
                           const platform::Culture& culture) {
  return front_end::Decide(
      arguments, [=] { return processor_count; }, culture);
}

std::string Shown(const std::vector<std::u16string>& arguments) {
  std::string shown;
  for (const auto& argument : arguments) shown += "[" + dispatch_table::Ascii(argument) + "]";
  return shown;
}

void ExpectDecision(const dispatch_table::Case& c, std::int32_t processor_count,
                    const platform::Culture& culture) {
  const front_end::Decision decision = Decide(c.arguments, processor_count, culture);
  SCOPED_TRACE(Shown(c.arguments) + " on " + std::to_string(processor_count));
  EXPECT_EQ(decision.action, c.action);
  EXPECT_EQ(decision.lines, c.lines);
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

TEST(Dispatch, Table) {
  const FakeCulture culture;
  for (const auto& c : dispatch_table::OnEightProcessors()) ExpectDecision(c, kProcessors, culture);
  // The end-to-end tests run these on the machine's own count, whatever it is.
  for (const std::int32_t processor_count : {1, kProcessors, 1024}) {
    for (const auto& c : dispatch_table::WithoutWorkers()) ExpectDecision(c, processor_count, culture);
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
