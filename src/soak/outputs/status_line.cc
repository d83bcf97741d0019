#include "soak/outputs/status_line.h"

#include <algorithm>

#include "platform/console.h"
#include "platform/full_screen.h"
#include "soak/outputs/live.h"
#include "soak/outputs/print.h"
#include "soak/rules/format.h"
#include "utf8.h"

namespace soak {
namespace {

class StatusLine final : public Output {
 public:
  StatusLine()
      : terminal_(platform::OutputIsTerminal()),
        control_sequences_(terminal_ && platform::TerminalTakesControlSequences()) {}

  void Started(const SoakStart& start) override {
    if (!terminal_) PrintLines(AnnouncementLine(start));
  }

  void Progressed(const Progress& progress) override {
    if (!terminal_) return;
    // Redrawn in place: the rest of the old line erased, or covered with blanks
    // where the terminal takes no control sequences.
    const std::string line = StatusText(progress);
    const std::size_t cover = shown_ > line.size() ? shown_ - line.size() : 0;
    platform::WriteText(
        utf8::FromBytes("\r" + line + (control_sequences_ ? "\x1b[K" : std::string(cover, ' '))));
    shown_ = line.size();
  }

  void FellShort(const Shortfall& shortfall) override {
    Clear();
    PrintLines(ShortfallLine(shortfall));
  }

  void Stopped() override { Clear(); }

  std::optional<std::string> Finish(const SoakResult& /*result*/) override { return std::nullopt; }

 private:
  void Clear() {
    if (!terminal_) return;
    platform::WriteText(
        utf8::FromBytes(control_sequences_ ? "\r\x1b[K" : "\r" + std::string(shown_, ' ') + "\r"));
    shown_ = 0;
  }

  bool terminal_;
  bool control_sequences_;  // the terminal erases a line's rest when asked
  std::size_t shown_ = 0;   // the length of the status line on the terminal
};

}  // namespace

std::string AnnouncementLine(const SoakStart& start) {
  std::string line = std::string("heatspindle-soak: soaking ") + (start.cpus.size() == 1 ? "CPU " : "CPUs ") +
                     CpuList(start.cpus) + " (" + std::to_string(start.workers) +
                     (start.workers == 1 ? " worker" : " workers") + ")";
  if (start.duration.forever) return line + " until stopped";
  return line + " for " + FormatDuration(start.duration) + ", until " +
         UtcClock(start.started_at + static_cast<double>(start.duration.milliseconds) / 1000);
}

std::string StatusText(const Progress& progress) {
  std::string line =
      progress.duration.forever
          ? WholeSeconds(progress.elapsed_ms) + " so far"
          : WholeSeconds(std::max<std::int64_t>(0, progress.duration.milliseconds - progress.elapsed_ms)) +
                " left";
  line += ", " + std::to_string(progress.holding) + " of " + std::to_string(progress.total) + " CPUs holding";
  if (!progress.judged) line += " (judged from the first interval)";
  if (progress.hottest_c) {
    line += ", hottest " + FixedText(*progress.hottest_c, 0) + " C";
    if (progress.hottest_from) line += " (" + *progress.hottest_from + ")";
  }
  return line;
}

std::string ShortfallLine(const Shortfall& shortfall) {
  std::string line = "heatspindle-soak: " + shortfall.cpu + " fell short at " + WholeSeconds(shortfall.at_ms);
  for (const std::string& reason : shortfall.reasons) line += ": " + reason;
  return line;
}

std::unique_ptr<Output> MakeStatusOutput(std::string_view /*option*/, const std::string& live) {
  if (live != "off" && platform::FullScreenPossible()) return MakeLiveOutput(std::make_unique<StatusLine>());
  return std::make_unique<StatusLine>();
}

}  // namespace soak
