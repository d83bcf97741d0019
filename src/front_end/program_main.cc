#include "front_end/dispatch.h"
#include "front_end/help_text.h"
#include "platform/console.h"
#include "platform/culture.h"
#include "platform/processor_count.h"
#include "program.h"

std::int32_t Program::Main(const std::vector<std::u16string>& arguments) {
  const front_end::Decision decision =
      front_end::Decide(arguments, platform::ProcessorCount, platform::CurrentCulture());
  for (const std::u16string& line : decision.lines) platform::WriteLine(line);

  switch (decision.action) {
    case front_end::Action::kPrintHelp:
      platform::WriteLine(front_end::HelpText(platform::LineEnd()));
      break;
    case front_end::Action::kExit:
      break;
    case front_end::Action::kRunCore:
      RunCore(decision.index);  // does not return: the process is the worker now
    case front_end::Action::kRunCount:
      Run(decision.count);
      break;
    case front_end::Action::kRunIndices:
      Run(decision.indices);
      break;
  }
  return decision.status;
}
