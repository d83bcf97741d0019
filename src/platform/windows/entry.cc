// The Windows entry point: the wide command line as split by the runtime.

#include <new>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/processor_count.h"
#include "platform/windows/text.h"
#include "program.h"

int wmain(int argc, wchar_t** argv) {
  platform::ProcessorCount();  // fixed before the program's own code runs
  try {
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(platform::windows::FromWide(argv[i]));
    return Program::Main(arguments);
  } catch (const std::bad_alloc&) {
    // A command line too long for the memory at hand, or a launcher out of
    // memory for its workers: one line and the start-failure status.
    platform::FailFastOutOfMemory();
  }
}
