// Writes the command lines of the dispatch table (tests/dispatch_table.h) as
// the dispatch fuzz target's first inputs, one file each, into FOLDER: with
// the ASCII signs, on the processor count the table decides them for.
//   dispatch_seeds FOLDER

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "dispatch_table.h"
#include "fuzz/fuzz_input.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dispatch_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  int written = 0;
  for (const auto* cases : {&dispatch_table::WithoutWorkers(), &dispatch_table::OnEightProcessors()}) {
    for (const auto& c : *cases) {
      const fuzz::Input input{
          .culture = 0, .processor_count = dispatch_table::kProcessors, .arguments = c.arguments};
      std::ofstream file(folder / ("table-" + std::to_string(written++)), std::ios::binary | std::ios::trunc);
      file << fuzz::Write(input);
      if (!file.flush()) {
        std::fprintf(stderr, "dispatch_seeds: cannot write into %s\n", folder.c_str());
        return 1;
      }
    }
  }
  std::printf("dispatch_seeds: %d command lines in %s\n", written, folder.c_str());
  return 0;
}
