#include "soak/rules/plan.h"

#include <cmath>
#include <map>

#include "soak/rules/format.h"
#include "utf8.h"

namespace soak {

Plan MakePlan(const front_end::Decision& decision) {
  using front_end::Action;
  Plan plan;
  // Lines that the program prints before its launch: skipped arguments, the core limit.
  for (const auto& line : decision.lines) plan.notes.push_back(utf8::ToBytes(line));
  switch (decision.action) {
    case Action::kPrintHelp:
    case Action::kExit:
      return plan;
    case Action::kRunCore:
      plan.runs = true;
      plan.direct_core = true;
      plan.cpus.push_back({.cpu = decision.index});
      return plan;
    case Action::kRunCount:
      plan.runs = true;
      for (std::int32_t cpu = 0; cpu < decision.count; ++cpu) plan.cpus.push_back({.cpu = cpu});
      if (decision.count == 0) plan.notes.emplace_back("count 0 loads no processor");
      return plan;
    case Action::kRunIndices: {
      plan.runs = true;
      std::map<std::int32_t, std::int32_t> workers;  // ascending by cpu
      for (const std::int32_t index : decision.indices) {
        if (index >= 0) {
          ++workers[index];
        } else {
          plan.notes.push_back("index " + std::to_string(index) +
                               ": its worker refuses it and ends at once; not judged");
        }
      }
      for (const auto& [cpu, count] : workers) plan.cpus.push_back({.cpu = cpu, .workers = count});
      return plan;
    }
  }
  return plan;
}

std::optional<std::string> QuotaShortfall(const Plan& plan, std::optional<double> cpu_share) {
  if (!plan.runs || !cpu_share) return std::nullopt;
  std::int64_t workers = 0;
  for (const PlannedCpu& cpu : plan.cpus) workers += cpu.workers;
  // A quota a hair below the workers (1.999 CPUs for 2) still starves them.
  if (workers == 0 || *cpu_share >= static_cast<double>(workers)) return std::nullopt;
  // Rounded down, so that the text never reads as enough.
  const int decimals = *cpu_share >= 0.001 ? 3 : 6;
  const double scale = decimals == 3 ? 1e3 : 1e6;
  std::string share = FixedText(std::floor(*cpu_share * scale) / scale, decimals);
  while (share.ends_with('0')) share.pop_back();
  if (share.ends_with('.')) share.pop_back();
  return "the CPU quota allows " + share + (share == "1" ? " CPU" : " CPUs") + " for " +
         std::to_string(workers) + (workers == 1 ? " worker" : " workers");
}

}  // namespace soak
