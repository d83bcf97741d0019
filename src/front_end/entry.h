#pragma once

// What both OS entry points do with their command line: turn the arguments
// (program name dropped) into UTF-16 with `to_utf16` and run the program; its
// status becomes the process's.

#include <new>
#include <string>
#include <vector>

#include "platform/process.h"
#include "program.h"

namespace front_end {

template <typename Char, typename ToUtf16>
int Enter(int argc, Char** argv, ToUtf16 to_utf16) {
  try {
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(to_utf16(argv[i]));
    return Program::Main(arguments);
  } catch (const std::bad_alloc&) {
    // Any allocation of the program that fails, the processor count's reading
    // included (a command line too long for the memory at hand, a launcher
    // out of memory for its workers): one line and the start-failure status.
    platform::FailFastOutOfMemory();
  }
}

}  // namespace front_end
