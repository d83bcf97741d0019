#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exit_status.h"
#include "platform/culture.h"

namespace front_end {

/// What the process does with its command line.
enum class Action {
  kPrintHelp,   // print the help text, exit status 1
  kExit,        // print `lines`, exit with `status`
  kRunCore,     // become the worker for processor `index`
  kRunCount,    // print `lines`, launch workers 0 .. count-1, exit status 0
  kRunIndices,  // print `lines`, launch one worker per entry of `indices`, exit status 0
};

struct Decision {
  Action action = Action::kPrintHelp;
  std::int32_t status = exit_status::kHelp;
  std::int32_t index = 0;  // kRunCore: the processor to become the worker for
  std::int32_t count = 0;  // kRunCount: how many workers to launch
  std::vector<std::int32_t> indices{};
  std::vector<std::u16string> lines{};  // diagnostics, printed before any launch
};

/// The number of processors, at least 1.
using ProcessorCount = std::function<std::int32_t()>;

/// Decides what the command line `arguments` (program name excluded) asks of
/// a machine with `processor_count()` processors, without side effects of its
/// own. The count is asked for only when the decision depends on it: not for
/// help, nor for an index or a count that is no number or negative.
Decision Decide(const std::vector<std::u16string>& arguments, const ProcessorCount& processor_count,
                const platform::Culture& culture);

}  // namespace front_end
