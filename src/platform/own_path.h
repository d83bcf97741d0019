#pragma once

#include <string>
#include <string_view>

namespace platform {

/// The path of the file `name` in this process's own executable's directory
/// ("Heatspindle" beside heatspindle-soak; Windows adds ".exe"), or `name`
/// alone when that directory cannot be read.
std::string BesideThisProgram(std::string_view name);

}  // namespace platform
