#include "soak/outputs/listen.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "soak/outputs/prometheus_text.h"
#include "soak/rules/listen_address.h"
#ifndef _WIN32
#include "soak/outputs/metrics_listener.h"
#endif

namespace soak {
namespace {

#ifndef _WIN32
// The result last told, for the listener's thread to read while the soak
// goes on. Each form's text is made once a result, on the listener's thread
// and on its first request: a flood of scrapes costs the writing of the
// answers alone.
class Board {
 public:
  void Publish(const SoakResult& result, bool running) {
    auto shared = std::make_shared<const SoakResult>(result);
    const std::lock_guard lock(mutex_);
    result_ = std::move(shared);
    running_ = running;
    ++told_;
  }

  // The metrics in `form`, or nothing before the first result.
  std::shared_ptr<const std::string> Text(Exposition form) {
    std::shared_ptr<const SoakResult> result;
    bool running = true;
    std::uint64_t told = 0;
    {
      const std::lock_guard lock(mutex_);
      result = result_;
      running = running_;
      told = told_;
    }
    if (!result) return nullptr;
    Made& made = form == Exposition::kOpenMetrics ? open_metrics_ : prometheus_;
    if (made.told != told)
      made = {.told = told, .text = std::make_shared<const std::string>(MetricsText(*result, running, form))};
    return made.text;
  }

 private:
  struct Made {
    std::uint64_t told = 0;  // the result it was made of; 0 for none
    std::shared_ptr<const std::string> text;
  };
  std::mutex mutex_;
  std::shared_ptr<const SoakResult> result_;
  bool running_ = true;
  std::uint64_t told_ = 0;          // results published
  Made prometheus_, open_metrics_;  // the listener's thread's alone
};

class Listen final : public Output {
 public:
  explicit Listen(ListenAddress address) : address_(std::move(address)) {}

  std::optional<std::string> Start(const SoakResult& /*before_reading*/) override {
    auto started = MetricsListener::Start(address_, [this](Exposition form) { return board_.Text(form); });
    if (auto* error = std::get_if<std::string>(&started)) return *error;
    listener_ = std::move(std::get<std::unique_ptr<MetricsListener>>(started));
    return std::nullopt;
  }

  bool WantsSoFar() const override { return true; }
  void SoFar(const SoakResult& so_far) override { board_.Publish(so_far, true); }

  // The final figures are served until the output goes (the listener stops
  // then): at the soak's end, or once --keep-serving's time is over.
  std::optional<std::string> Finish(const SoakResult& result) override {
    board_.Publish(result, false);
    return std::nullopt;
  }

 private:
  ListenAddress address_;
  Board board_;  // outlives the listener, which reads it
  std::unique_ptr<MetricsListener> listener_;
};
#else
// Never made: ListenProblem refuses every address.
class Listen final : public Output {
 public:
  std::optional<std::string> Start(const SoakResult& /*before_reading*/) override {
    return ListenProblem("--listen", "");
  }
  std::optional<std::string> Finish(const SoakResult& /*result*/) override { return std::nullopt; }
};
#endif

}  // namespace

std::optional<std::string> ListenProblem(std::string_view option, const std::string& value) {
#ifdef _WIN32
  static_cast<void>(value);
  return std::string(option) + " is not available on Windows (--metrics FILE.prom is)";
#else
  if (ParseListenAddress(value)) return std::nullopt;
  return std::string(option) + " \"" + value +
         "\" is not HOST:PORT (127.0.0.1:9810, [::1]:9810, or :9810 for every address)";
#endif
}

std::unique_ptr<Output> MakeListenOutput(std::string_view /*option*/, const std::string& address) {
#ifdef _WIN32
  static_cast<void>(address);
  return std::make_unique<Listen>();
#else
  return std::make_unique<Listen>(ParseListenAddress(address).value_or(ListenAddress{}));
#endif
}

}  // namespace soak
