// Writes the command lines of the dispatch table (tests/dispatch_table.h) as
// the dispatch fuzz target's first inputs, one file each, into FOLDER: with
// the ASCII signs, on the processor count the table decides them for.
//   dispatch_seeds FOLDER

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
      const std::string bytes = fuzz::Write(input);
      // The target must read back the command line the table holds.
      const fuzz::Input back = fuzz::Read(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      const bool lone_empty = c.arguments == std::vector<std::u16string>{u""} && back.arguments.empty();
      if (back.culture != 0 || back.processor_count != input.processor_count ||
          (back.arguments != c.arguments && !lone_empty)) {
        std::fprintf(stderr, "dispatch_seeds: command line %d does not read back as written\n", written);
        return 1;
      }
      std::ofstream file(folder / ("table-" + std::to_string(written++)), std::ios::binary | std::ios::trunc);
      file << bytes;
      if (!file.flush()) {
        std::fprintf(stderr, "dispatch_seeds: cannot write into %s\n", folder.c_str());
        return 1;
      }
    }
  }
  std::printf("dispatch_seeds: %d command lines in %s\n", written, folder.c_str());
  return 0;
}
