#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "soak/listen_address.h"
#include "soak/metrics_output.h"

namespace httplib {
class Server;
}

namespace soak {

/// How many threads answer requests: a scraper or two, whatever the
/// processor count (the library's default is about one a processor).
inline constexpr std::size_t kListenerThreads = 2;

/// Serves `board`'s metrics at /metrics over HTTP (GET and HEAD only), in
/// OpenMetrics where the request's Accept asks for it; 503 before the first
/// figures, 404 elsewhere. Its threads take the signal mask of the thread
/// that starts it.
class MetricsListener {
 public:
  /// Binds `address` and starts serving: the error line when it cannot bind.
  static std::variant<std::unique_ptr<MetricsListener>, std::string> Start(const ListenAddress& address,
                                                                           const MetricsBoard& board);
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
};

}  // namespace soak
