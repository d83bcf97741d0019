#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "soak/observer.h"
#include "soak/result.h"

namespace soak {

/// One of the soak's outputs. It may watch the soak as it goes (Observer),
/// and is given the soak's one result when it ends.
class Output : public Observer {
 public:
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
