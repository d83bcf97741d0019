// The POSIX entry point: argv as UTF-16, the status as the process's.

#include <new>
#include <string>
#include <vector>

#include "platform/posix/text.h"
#include "platform/process.h"
#include "platform/processor_count.h"
#include "program.h"

int main(int argc, char** argv) {
  platform::ProcessorCount();  // fixed before the program's own code runs
  try {
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(platform::posix::FromBytes(argv[i]));
    return Program::Main(arguments);
  } catch (const std::bad_alloc&) {
    // A command line too long for the memory at hand, or a launcher out of
    // memory for its workers: one line and the start-failure status.
    platform::FailFastOutOfMemory();
  }
}
