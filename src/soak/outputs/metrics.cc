#include "soak/outputs/metrics.h"

#include <optional>

#include "soak/outputs/output_file.h"
#include "soak/outputs/print.h"
#include "soak/outputs/prometheus_text.h"

namespace soak {
namespace {

class Metrics final : public Output {
 public:
  Metrics(std::string_view option, std::string path) : option_(option), path_(std::move(path)) {}

  bool WantsSoFar() const override { return true; }

  // A file that cannot be written while the soak goes is told once, and at the end.
  void SoFar(const SoakResult& so_far) override {
    auto error = Write(so_far, true);
    if (error && !write_error_) {
      PrintError(*error);
      write_error_ = std::move(error);
    }
  }

  std::optional<std::string> Finish(const SoakResult& result) override {
    if (auto error = Write(result, false)) return error;
    if (write_error_) return "heatspindle-soak: " + option_ + " could not be written at every interval";
    return std::nullopt;
  }

  std::optional<std::string> EndEarly(const NotRun& not_run) override {
    return WriteOutput(option_, path_, MetricsNotRunText(not_run.info, Exposition::kPrometheus));
  }

 private:
  std::optional<std::string> Write(const SoakResult& result, bool running) const {
    return WriteOutput(option_, path_, MetricsText(result, running, Exposition::kPrometheus));
  }

  std::string option_;
  std::string path_;
  std::optional<std::string> write_error_;
};

}  // namespace

std::unique_ptr<Output> MakeMetricsOutput(std::string_view option, const std::string& path) {
  return std::make_unique<Metrics>(option, path);
}

}  // namespace soak
