#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "soak/options.h"
#include "soak/prometheus_text.h"
#include "soak/report.h"

namespace soak {

/// The figures last published, for the listener's threads to read while the
/// soak goes on.
class MetricsBoard {
 public:
  void Publish(std::shared_ptr<const SoakResult> result, bool running);
  /// The metrics in `form`, or nothing before the first figures.
  std::optional<std::string> Text(Exposition form) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const SoakResult> result_;
  bool running_ = true;
};

class MetricsListener;

/// --metrics and --listen: the figures of every interval and of the end.
class MetricsOutput {
 public:
  explicit MetricsOutput(const Options& options);
  MetricsOutput(const MetricsOutput&) = delete;
  MetricsOutput& operator=(const MetricsOutput&) = delete;
  ~MetricsOutput();

  /// Whether either is asked for.
  bool Wanted() const { return wanted_; }

  /// Starts the listener, when one is asked for: the error line when its
  /// address cannot be bound. Call it after the stop signals are blocked, so
  /// that its threads keep them blocked.
  std::optional<std::string> Start();

  /// The figures so far; a file that cannot be written is told once.
  void Interval(const SoakResult& result);

  /// The final figures; then the listener stops. The error line when the
  /// file could not be written (now or at an interval).
  std::optional<std::string> Finish(const SoakResult& result);

 private:
  std::optional<std::string> Write(const SoakResult& result, bool running);

  Options options_;
  bool wanted_;
  MetricsBoard board_;
  std::unique_ptr<MetricsListener> listener_;
  std::optional<std::string> write_error_;
};

}  // namespace soak
