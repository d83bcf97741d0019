/*
 * Turns the front end's decision into the processors to judge, the number of workers on each, and
 * notes on what is left out. One switch fills a fresh Plan; where the program would only print
 * help or exit, runs stays false and just the notes are filled.
 */
#include "soak/plan.h"

#include <map>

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
      // The worker count keeps its default of 1.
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
      // The map both sorts and merges: \"cores 2 0 2\" gives processor 0 with one worker, then
      // processor 2 with two.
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

}  // namespace soak
