#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "soak/outputs/prometheus_text.h"
#include "soak/rules/listen_address.h"

namespace soak {

/// The listener's bounds: whatever its clients do, it holds at most
/// kListenerConnections connections (the oldest is closed for a new one;
/// more wait in the kernel's queue of kListenerBacklog), each request's line
/// and header in kListenerHeaderLimit
/// bytes within kListenerDeadline of the request's start (or of the answer
/// before it), each answer written within kListenerDeadline, at most
/// kListenerRequestsPerConnection requests a connection.
inline constexpr std::size_t kListenerConnections = 1024;
inline constexpr int kListenerBacklog = 1024;
inline constexpr std::size_t kListenerHeaderLimit = 8192;
inline constexpr std::chrono::seconds kListenerDeadline{2};
inline constexpr unsigned kListenerRequestsPerConnection = 16;

/// Serves the metrics `text` gives at /metrics over HTTP/1.1: GET and HEAD
/// only, in OpenMetrics where the request's Accept asks for it, never
/// compressed; 503 while `text` gives nothing (null) (before the first figures),
/// 404 elsewhere. Any other method is answered 405 as soon as its header has
/// been read, a request that carries a body 413 and one with a
/// Content-Encoding 415: no body is ever read or inflated, and such a
/// connection is closed. One thread serves every connection, at the lowest
/// nice value (19), so that the load and the watch all but never
/// wait for it; `text` is called on it. It takes the signal mask of the
/// thread that starts it. Its address: `host` empty is every address, IPv6
/// and IPv4 on one socket ([::] with IPV6_V6ONLY off), or IPv4's 0.0.0.0 on
/// a host without IPv6.
class MetricsListener {
 public:
  using Text = std::function<std::shared_ptr<const std::string>(Exposition)>;

  /// Binds `address` and starts serving: the error line when it cannot bind.
  static std::variant<std::unique_ptr<MetricsListener>, std::string> Start(const ListenAddress& address,
                                                                           Text text);
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;
  ~MetricsListener();

  /// Stops serving at once: closes every connection, whatever its client is
  /// doing, and waits for the thread.
  void Stop();

  struct State;  // the sockets and the loop, in metrics_listener.cc

 private:
  MetricsListener();
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace soak
