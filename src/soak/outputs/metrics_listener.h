#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "soak/outputs/prometheus_text.h"
#include "soak/rules/listen_address.h"

namespace httplib {
class Server;
}

namespace soak {

/// How many threads answer requests: a scraper or two, whatever the
/// processor count (the library's default is about one a processor).
inline constexpr std::size_t kListenerThreads = 2;

/// Serves the metrics `text` gives at /metrics over HTTP (GET and HEAD
/// only), in OpenMetrics where the request's Accept asks for it; 503 while
/// `text` gives nothing (before the first figures), 404 elsewhere. `text`
/// is called on the listener's threads. Its threads take the signal mask of
/// the thread that starts it.
class MetricsListener {
 public:
  using Text = std::function<std::optional<std::string>(Exposition)>;

  /// Binds `address` and starts serving: the error line when it cannot bind.
  static std::variant<std::unique_ptr<MetricsListener>, std::string> Start(const ListenAddress& address,
                                                                           Text text);
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;
  ~MetricsListener();

  /// Stops serving and waits for its threads.
  void Stop();

 private:
  MetricsListener();
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> returned_{false};  // the serving thread's loop has returned
  Text text_;
};

}  // namespace soak
