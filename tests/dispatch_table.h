#pragma once

// The command lines the front end is held to and what it decides for each:
// the one place the tests take them from. The unit test checks each decision,
// the dispatch fuzz target starts from these command lines (written out by
// tests/fuzz/dispatch_seeds.cc), and the end-to-end tests run those that
// start no worker with the real program. Every argument and line is ASCII.

#include <cstdint>
#include <string>
#include <vector>

#include "front_end/dispatch.h"

namespace dispatch_table {

using front_end::Action;

/// The diagnostics, one line each, as the program prints them.
inline std::u16string NoCore() { return u"No valid core, exit."; }
inline std::u16string NoCount() { return u"No valid count, exit."; }
inline std::u16string UnknownCore(const std::u16string& argument) {
  return u"Unknown core number \"" + argument + u"\", ignore it.";
}
inline std::u16string Exceeds(const std::u16string& limit, const std::u16string& asked) {
  return u"The number exceeds the system core limit, use \"" + limit + u"\" instead of \"" + asked + u"\".";
}

/// A command line (the program's name left out) and the decision it gives.
struct Case {
  std::vector<std::u16string> arguments;
  Action action;
  std::int32_t status = 0;
  std::int32_t value = 0;  // kRunCore: the index; kRunCount: the count
  std::vector<std::int32_t> indices = {};
  std::vector<std::u16string> lines = {};
};

/// Command lines that start no worker, decided alike whatever the processor
/// count: the help text (status 1), the refused ones and a count of 0.
inline const std::vector<Case>& WithoutWorkers() {
  static const std::vector<Case> cases = {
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
      {{u"core", u"-1"}, Action::kExit, -2, 0, {}, {NoCore()}},
      {{u"core", u"1.0"}, Action::kExit, -2, 0, {}, {NoCore()}},
      {{u"core", u"1,0"}, Action::kExit, -2, 0, {}, {NoCore()}},
      {{u"CORE", u"1e0"}, Action::kExit, -2, 0, {}, {NoCore()}},
      {{u"core", u"0x1"}, Action::kExit, -2, 0, {}, {NoCore()}},
      {{u"core", u"2147483648"}, Action::kExit, -2, 0, {}, {NoCore()}},
      // cores
      {{u"cores"}, Action::kExit, -2, 0, {}, {NoCore()}},
      // count
      {{u"count", u"0"}, Action::kRunCount, 0, 0},
      {{u"Count", u"+0"}, Action::kRunCount, 0, 0},
      {{u"count", u"2147483648"}, Action::kExit, -3, 0, {}, {NoCount()}},
      {{u"count", u"-1"}, Action::kExit, -3, 0, {}, {NoCount()}},
      {{u"count", u"all "}, Action::kExit, -3, 0, {}, {NoCount()}},
      {{u"count", u""}, Action::kExit, -3, 0, {}, {NoCount()}},
  };
  return cases;
}

/// The processor count that OnEightProcessors() is decided for.
inline constexpr std::int32_t kProcessors = 8;

/// The other command lines, as decided for kProcessors: those that start
/// workers, and those whose decision depends on the processor count.
inline const std::vector<Case>& OnEightProcessors() {
  static const std::vector<Case> cases = {
      // core
      {{u"core", u"0"}, Action::kRunCore, 0, 0},
      {{u"CORE", u"7"}, Action::kRunCore, 0, 7},
      {{u"core", u"-0"}, Action::kRunCore, 0, 0},
      {{u"core", u"+0"}, Action::kRunCore, 0, 0},
      {{u"core", u"000"}, Action::kRunCore, 0, 0},
      {{u"core", u" 0 "}, Action::kRunCore, 0, 0},
      {{u"core", u"8"}, Action::kExit, -2, 0, {}, {NoCore()}},
      // cores
      {{u"Cores", u"1", u"2"}, Action::kRunIndices, 0, 0, {1, 2}},
      {{u"cores", u"2", u"x", u"2", u"99", u"-1"},
       Action::kRunIndices,
       0,
       0,
       {2, 2, -1},
       {UnknownCore(u"x"), UnknownCore(u"99")}},
      {{u"cores", u"-5"}, Action::kRunIndices, 0, 0, {-5}},
      {{u"cores", u"8", u" abc "},
       Action::kExit,
       -2,
       0,
       {},
       {UnknownCore(u"8"), UnknownCore(u" abc "), NoCore()}},
      // count
      {{u"count", u"3"}, Action::kRunCount, 0, 3},
      {{u"count", u"8"}, Action::kRunCount, 0, 8},
      {{u"COUNT", u"ALL"}, Action::kRunCount, 0, 8},
      {{u"count", u"aLl"}, Action::kRunCount, 0, 8},
      {{u"count", u"12"}, Action::kRunCount, 0, 8, {}, {Exceeds(u"8", u"12")}},
      {{u"count", u"0012"}, Action::kRunCount, 0, 8, {}, {Exceeds(u"8", u"12")}},
      {{u"count", u"+12"}, Action::kRunCount, 0, 8, {}, {Exceeds(u"8", u"12")}},
      {{u"count", u"2147483647"}, Action::kRunCount, 0, 8, {}, {Exceeds(u"8", u"2147483647")}},
  };
  return cases;
}

/// ASCII text as bytes.
inline std::string Ascii(const std::u16string& text) { return {text.begin(), text.end()}; }

/// The lines as the program prints them: each ended by a line feed.
inline std::string Printed(const std::vector<std::u16string>& lines) {
  std::string text;
  for (const auto& line : lines) text += Ascii(line) + "\n";
  return text;
}

}  // namespace dispatch_table
