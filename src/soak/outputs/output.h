#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "soak/rules/observer.h"
#include "soak/rules/result.h"

namespace soak {

/// One of the soak's outputs. It may watch the soak as it goes (Observer),
/// and is given the soak's one result when it ends.
class Output : public Observer {
 public:
  /// The stop signals are caught and the load is about to start: an output
  /// that serves (--listen) binds here, so that its threads keep the signals
  /// blocked. The error line when it cannot.
  virtual std::optional<std::string> Start() { return std::nullopt; }

  /// Whether the output follows the soak's result as it goes (SoFar).
  virtual bool FollowsResult() const { return false; }
  /// The soak's result so far, judged as it goes, after every sample.
  virtual void SoFar(const SoakResult& /*so_far*/) {}

  /// The load runs and the watch is about to start: a streamed output opens
  /// its file here. The error line when it cannot.
  virtual std::optional<std::string> Open() { return std::nullopt; }

  /// The soak has ended with `result`: the error line when it could not be written.
  virtual std::optional<std::string> Finish(const SoakResult& result) = 0;

  /// The soak did not run, for the reason `line`: an output that tells it
  /// (the message) writes it; the error line when it could not.
  virtual std::optional<std::string> EndEarly(const std::string& /*line*/) { return std::nullopt; }
};

/// An output that is a whole file made of the result when the soak ends,
/// written the way WriteOutput writes (checked, replaced whole).
class WholeFile : public Output {
 public:
  WholeFile(std::string_view option, std::string path, std::function<std::string(const SoakResult&)> text)
      : option_(option), path_(std::move(path)), text_(std::move(text)) {}

  std::optional<std::string> Finish(const SoakResult& result) override;

 protected:
  const std::string& Option() const { return option_; }
  const std::string& Path() const { return path_; }

 private:
  std::string option_;
  std::string path_;
  std::function<std::string(const SoakResult&)> text_;
};

}  // namespace soak
