#include "soak/outputs/message.h"

#include <vector>

#include "soak/compare/summary_line.h"
#include "soak/outputs/output_file.h"
#include "utf8.h"

namespace soak {
namespace {

constexpr std::size_t kMessageLimit = 4096;

// At most `limit` bytes of `text`, cut before a UTF-8 sequence.
std::string Cut(std::string_view text, std::size_t limit) { return std::string(utf8::CutAt(text, limit)); }

// "Previous: the soak started at ... ended without a verdict ...", or nothing.
std::string PreviousText(const RunInfo& info) {
  return info.previous ? "Previous: " + PreviousLine(*info.previous) + "\n" : std::string();
}

// The reason alone, as on stderr, and what is known of the soak before it.
std::string NotRunMessage(const NotRun& not_run) {
  std::string text = not_run.line;
  if (not_run.info.previous) text += "\nPrevious: " + PreviousLine(*not_run.info.previous);
  return ReasonMessage(text, kMessageLimit);
}

}  // namespace

std::string ShortMessage(const SoakResult& result) {
  // Room kept for the line that counts what did not fit.
  constexpr std::size_t kTailRoom = 40;
  constexpr std::size_t kLineLimit = 512;
  std::vector<std::string> lines;
  for (const std::string& line : ReasonLines(result)) lines.push_back(Cut(line, kLineLimit) + "\n");
  for (const std::string& line : NodeMachineCheckLines(result))
    lines.push_back(Cut("Node: " + line, kLineLimit) + "\n");
  // The fleet's comparison line first, so that no cut ever drops it.
  std::string message = ComparisonLine(result) + "\n" + Cut(VerdictLine(result), kLineLimit) + "\n" +
                        Cut(PreviousText(result.info), kLineLimit);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    if (message.size() + lines[i].size() + (last ? 0 : kTailRoom) > kMessageLimit) {
      message += "... and " + std::to_string(lines.size() - i) + " more\n";
      break;
    }
    message += lines[i];
  }
  return message;
}

std::unique_ptr<Output> MakeMessageOutput(std::string_view option, const std::string& path) {
  return std::make_unique<WholeFile>(option, path, ShortMessage, NotRunMessage);
}

}  // namespace soak
