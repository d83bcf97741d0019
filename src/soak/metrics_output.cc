#include "soak/metrics_output.h"

#include <cstdio>
#include <utility>

#include "soak/output_file.h"
#ifndef _WIN32
#include "soak/metrics_listener.h"
#else
namespace soak {
class MetricsListener {};  // --listen is refused on Windows
}  // namespace soak
#endif

namespace soak {

void MetricsBoard::Publish(std::shared_ptr<const SoakResult> result, bool running) {
  const std::lock_guard lock(mutex_);
  result_ = std::move(result);
  running_ = running;
}

std::optional<std::string> MetricsBoard::Text(Exposition form) const {
  std::shared_ptr<const SoakResult> result;
  bool running = true;
  {
    const std::lock_guard lock(mutex_);
    result = result_;
    running = running_;
  }
  if (!result) return std::nullopt;
  return MetricsText(*result, running, form);
}

MetricsOutput::MetricsOutput(const Options& options)
    : options_(options), wanted_(!options.metrics_path.empty() || options.listen.has_value()) {}

MetricsOutput::~MetricsOutput() = default;

std::optional<std::string> MetricsOutput::Start() {
#ifndef _WIN32
  if (!options_.listen) return std::nullopt;
  auto started = MetricsListener::Start(*options_.listen, board_);
  if (auto* error = std::get_if<std::string>(&started)) return *error;
  listener_ = std::move(std::get<std::unique_ptr<MetricsListener>>(started));
#endif
  return std::nullopt;
}

std::optional<std::string> MetricsOutput::Write(const SoakResult& result, bool running) {
  auto shared = std::make_shared<const SoakResult>(result);
  if (listener_) board_.Publish(shared, running);
  if (options_.metrics_path.empty()) return std::nullopt;
  return WriteOutput("--metrics", options_.metrics_path,
                     MetricsText(*shared, running, Exposition::kPrometheus));
}

void MetricsOutput::Interval(const SoakResult& result) {
  if (!wanted_) return;
  auto error = Write(result, true);
  if (error && !write_error_) {
    std::fprintf(stderr, "%s\n", error->c_str());
    std::fflush(stderr);
    write_error_ = std::move(error);
  }
}

std::optional<std::string> MetricsOutput::Finish(const SoakResult& result) {
  if (!wanted_) return std::nullopt;
  auto error = Write(result, false);
#ifndef _WIN32
  if (listener_) listener_->Stop();
#endif
  if (error) return error;
  if (write_error_) return "heatspindle-soak: --metrics could not be written at every interval";
  return std::nullopt;
}

}  // namespace soak
