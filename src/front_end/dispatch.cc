#include "front_end/dispatch.h"

#include <algorithm>
#include <string_view>

#include "ascii.h"
#include "decimal.h"
#include "front_end/int_parse.h"

namespace front_end {
namespace {

constexpr std::u16string_view kNoValidCore = u"No valid core, exit.";
constexpr std::u16string_view kNoValidCount = u"No valid count, exit.";

// No or an unknown mode, or the wrong number of arguments.
Decision Help() { return {.action = Action::kPrintHelp, .status = exit_status::kHelp}; }

Decision Exit(std::int32_t status, std::u16string_view line) {
  Decision decision{.action = Action::kExit, .status = status};
  decision.lines.emplace_back(line);
  return decision;
}

Decision DecideCore(const std::vector<std::u16string>& arguments, const ProcessorCount& processor_count,
                    const platform::Culture& culture) {
  if (arguments.size() != 2) return Help();
  const auto index = ParseInt32(arguments[1], culture);
  if (!index || *index < 0 || *index >= processor_count()) {
    return Exit(exit_status::kNoValidCore, kNoValidCore);
  }
  return {.action = Action::kRunCore, .status = 0, .index = *index};
}

Decision DecideCores(const std::vector<std::u16string>& arguments, const ProcessorCount& processor_count,
                     const platform::Culture& culture) {
  Decision decision{.action = Action::kRunIndices, .status = exit_status::kWorkersEnded};
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const auto index = ParseInt32(arguments[i], culture);
    // A negative index is passed on without the count: its worker rejects it.
    if (index && (*index < 0 || *index < processor_count())) {
      decision.indices.push_back(*index);
    } else {
      decision.lines.push_back(u"Unknown core number \"" + arguments[i] + u"\", ignore it.");
    }
  }
  if (decision.indices.empty()) {
    decision.action = Action::kExit;
    decision.status = exit_status::kNoValidCore;
    decision.lines.emplace_back(kNoValidCore);
  }
  return decision;
}

// ASCII digits, signs and blanks alone: text that no culture's comparison
// finds equal to "all", so that a plain count needs no culture library.
bool LooksNumeric(std::u16string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char16_t c) {
    return (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || IsAsciiWhiteSpace(c);
  });
}

Decision DecideCount(const std::vector<std::u16string>& arguments, const ProcessorCount& processor_count,
                     const platform::Culture& culture) {
  if (arguments.size() != 2) return Help();
  // "all" in ASCII letters matches in any case mix under every culture, also
  // where the culture's collation reads "ll" as one letter or is not at hand.
  if (EqualIgnoringAsciiCase(arguments[1], u"all") ||
      (!LooksNumeric(arguments[1]) && culture.EqualIgnoringCase(arguments[1], u"all"))) {
    return {.action = Action::kRunCount, .status = exit_status::kWorkersEnded, .count = processor_count()};
  }

  const auto count = ParseInt32(arguments[1], culture);
  if (!count || *count < 0) return Exit(exit_status::kNoValidCount, kNoValidCount);
  Decision decision{
      .action = Action::kRunCount, .status = exit_status::kWorkersEnded, .count = processor_count()};
  if (*count > decision.count) {
    decision.lines.push_back(u"The number exceeds the system core limit, use \"" + Decimal(decision.count) +
                             u"\" instead of \"" + Decimal(*count) + u"\".");
  } else {
    decision.count = *count;
  }
  return decision;
}

// The mode word lower-cased: ASCII text by the ASCII rule, which every
// culture's casing agrees with for these words, other text by the culture.
std::u16string ModeWord(std::u16string_view word, const platform::Culture& culture) {
  for (const std::u16string_view mode : {u"core", u"cores", u"count"}) {
    if (EqualIgnoringAsciiCase(word, mode)) return std::u16string(mode);
  }
  return culture.ToLower(word);
}

}  // namespace

Decision Decide(const std::vector<std::u16string>& arguments, const ProcessorCount& processor_count,
                const platform::Culture& culture) {
  if (arguments.empty()) return Help();
  const std::u16string mode = ModeWord(arguments[0], culture);
  if (mode == u"core") return DecideCore(arguments, processor_count, culture);
  if (mode == u"cores") return DecideCores(arguments, processor_count, culture);
  if (mode == u"count") return DecideCount(arguments, processor_count, culture);
  return Help();
}

}  // namespace front_end
