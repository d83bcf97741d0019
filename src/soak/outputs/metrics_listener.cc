#include "soak/outputs/metrics_listener.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace soak {

MetricsListener::MetricsListener() : server_(std::make_unique<httplib::Server>()) {}

MetricsListener::~MetricsListener() { Stop(); }

std::variant<std::unique_ptr<MetricsListener>, std::string> MetricsListener::Start(
    const ListenAddress& address, Text text) {
  std::unique_ptr<MetricsListener> listener(new MetricsListener());
  listener->text_ = std::move(text);
  httplib::Server& server = *listener->server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kListenerThreads); };
  // The library's default adds SO_REUSEPORT, with which a second soak on the
  // same port would share it rather than be told it is in use.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Get(
      "/metrics", [&source = listener->text_](const httplib::Request& request, httplib::Response& response) {
        const Exposition form = FormAccepted(request.get_header_value("Accept"));
        const std::optional<std::string> text = source(form);
        if (!text) {
          response.status = 503;
          response.set_content("no figures yet: the load is starting\n", "text/plain; charset=utf-8");
          return;
        }
        response.set_content(*text, std::string(form == Exposition::kOpenMetrics ? kOpenMetricsContentType
                                                                                 : kPrometheusContentType));
      });
  errno = 0;
  if (!server.bind_to_port(address.host, address.port)) {
    const int error = errno;
    std::string line = "heatspindle-soak: could not run: --listen cannot listen on " + address.host + ":" +
                       std::to_string(address.port);
    if (error != 0) line += std::string(": ") + std::strerror(error);
    return line;
  }
  server.set_read_timeout(5);
  listener->thread_ = std::thread([&server, &returned = listener->returned_] {
    server.listen_after_bind();
    returned = true;
  });
  return listener;
}

void MetricsListener::Stop() {
  if (!thread_.joinable()) return;
  // A stop before the loop runs would be lost, and the loop would run on.
  while (!server_->is_running() && !returned_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

}  // namespace soak
