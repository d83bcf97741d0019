#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "soak/rules/observer.h"
#include "soak/rules/result.h"

namespace soak {

/// A soak that did not run: why, its exit status, and what is known of it.
struct NotRun {
  std::string line;  // as on stderr: "heatspindle-soak: could not run: ..."
  int status = 0;    // kUsage, kCouldNotRun, or kIncomplete (stopped before the load started)
  RunInfo info;      // the machine, the program, its arguments, run and previous; started_at: its end
};

/// One of the soak's outputs. It may watch the soak as it goes (Observer),
/// and is given the soak's one result when it ends.
class Output : public Observer {
 public:
  /// The stop signals are caught and the load is about to start:
  /// `before_reading` is the soak's result with nothing read yet. An output
  /// that serves (--listen) binds here, so that its threads keep the signals
  /// blocked. The error line when it cannot.
  virtual std::optional<std::string> Start(const SoakResult& /*before_reading*/) { return std::nullopt; }

  /// The soak's result so far, judged as it goes, after a sample for which
  /// WantsSoFar said yes.
  virtual void SoFar(const SoakResult& /*so_far*/) {}

  /// The load runs and the watch is about to start: a streamed output opens
  /// its file here. The error line when it cannot.
  virtual std::optional<std::string> Open() { return std::nullopt; }

  /// The soak has ended with `result`: the error line when it could not be written.
  virtual std::optional<std::string> Finish(const SoakResult& result) = 0;

  /// The soak did not run: an output with a file writes in it what happened,
  /// so that none is left holding an earlier verdict; the error line when it
  /// could not.
  virtual std::optional<std::string> EndEarly(const NotRun& /*not_run*/) { return std::nullopt; }
};

/// An output that is a whole file made of the result when the soak ends, or
/// of what happened when it did not run, written the way WriteOutput writes
/// (checked, replaced whole).
class WholeFile : public Output {
 public:
  using Text = std::function<std::string(const SoakResult&)>;
  using NotRunText = std::function<std::string(const NotRun&)>;
  WholeFile(std::string_view option, std::string path, Text text, NotRunText not_run_text)
      : option_(option),
        path_(std::move(path)),
        text_(std::move(text)),
        not_run_text_(std::move(not_run_text)) {}

  std::optional<std::string> Finish(const SoakResult& result) override;
  std::optional<std::string> EndEarly(const NotRun& not_run) override;

 protected:
  const std::string& Option() const { return option_; }
  const std::string& Path() const { return path_; }

 private:
  std::string option_;
  std::string path_;
  Text text_;
  NotRunText not_run_text_;
};

}  // namespace soak
