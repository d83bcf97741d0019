#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/culture.h"

namespace front_end {

/// What the process does with its command line.
enum class Action {
  kPrintHelp,   // print the help text, exit status 1
  kExit,        // print `lines`, exit with `status`
  kRunCore,     // become the worker for processor `value`
  kRunCount,    // print `lines`, launch workers 0 .. value-1, exit status 0
  kRunIndices,  // print `lines`, launch one worker per entry of `indices`, exit status 0
};

struct Decision {
  Action action = Action::kPrintHelp;
  std::int32_t status = 1;
  std::int32_t value = 0;
  std::vector<std::int32_t> indices{};
  std::vector<std::u16string> lines{};  // diagnostics, printed before any launch
};

inline constexpr std::int32_t kStatusHelp = 1;
inline constexpr std::int32_t kStatusNoValidCore = -2;
inline constexpr std::int32_t kStatusNoValidCount = -3;

/// Decides, without side effects, what the command line `arguments` (program
/// name excluded) asks of a machine with `processor_count` processors.
Decision Decide(const std::vector<std::u16string>& arguments, std::int32_t processor_count,
                const platform::Culture& culture);

}  // namespace front_end
