#include "soak/soak.h"

namespace soak {

int Main(const std::vector<std::string>& /*arguments*/) { return kCouldNotRun; }

}  // namespace soak
