#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "soak/outputs/output.h"
#include "soak/rules/options.h"

namespace soak {

/// One kind of output: the option that asks for it and names its file (none:
/// always made), and how it is made.
struct OutputKind {
  OutputOption option;
  std::unique_ptr<Output> (*make)(std::string_view option, const std::string& path);
};

/// Every output, in the order they are told of the soak and finish; those
/// with an option in the order of the help.
std::span<const OutputKind> OutputKinds();

/// The options of the outputs that write a file, in the order of the help.
std::vector<OutputOption> OutputOptions();

}  // namespace soak
