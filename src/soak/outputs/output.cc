#include "soak/outputs/output.h"

#include "soak/outputs/output_file.h"

namespace soak {

std::optional<std::string> WholeFile::Finish(const SoakResult& result) {
  return WriteOutput(option_, path_, text_(result));
}

std::optional<std::string> WholeFile::EndEarly(const NotRun& not_run) {
  return WriteOutput(option_, path_, not_run_text_(not_run));
}

}  // namespace soak
