#include "soak/outputs/metrics_listener.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstddef>
#include <list>
#include <string_view>
#include <utility>

namespace soak {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What a refused request's connection still reads (and drops) after the
// answer, so that its client reads the answer rather than a reset.
constexpr std::size_t kDrainLimit = std::size_t{1} << 20;

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// The calling thread at the lowest nice value, 19: beside a worker it gets
// 1.5 % of that CPU while it has work, and none when it has none. Not
// SCHED_IDLE: an idle-class thread of the soak's cgroup is all but never
// run where other work keeps every CPU busy, and its scrapes go unanswered.
void LowestPriority() { static_cast<void>(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19)); }

}  // namespace

namespace {
class Session;
}  // namespace

struct MetricsListener::State {
  explicit State(Text given) : text(std::move(given)) {}

  Text text;
  std::list<Session*> held;  // the connections held, the oldest first
  asio::io_context loop{1};
  tcp::acceptor acceptor{loop};
  asio::steady_timer pause{loop};  // after a failed accept (out of descriptors)

  void Accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MetricsListener::State& state)
      : stream_(std::move(socket)), state_(state), place_(state_.held.insert(state_.held.end(), this)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { Release(); }

  // Closes the connection whatever it is doing, and gives up its place:
  // its pending operation ends, and the session with it.
  void Evict() {
    Release();
    stream_.close();
  }

  void Read() {
    parser_.emplace();
    parser_->header_limit(kListenerHeaderLimit);
    stream_.expires_after(kListenerDeadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code error, std::size_t /*bytes*/) { self->Answer(error); });
  }

 private:
  void Answer(error_code error) {
    // Gone, too slow or evicted: closed unanswered. Only a request that
    // came whole but wrong is told why.
    if (error && (error.category() != http::make_error_code(http::error::end_of_stream).category() ||
                  error == http::error::end_of_stream || error == http::error::partial_message))
      return;
    if (error) {
      const bool long_header = error == http::error::header_limit || error == http::error::buffer_overflow;
      Refuse(long_header ? http::status::request_header_fields_too_large : http::status::bad_request,
             long_header ? "the request's line and header exceed 8192 bytes\n" : "not an HTTP/1.1 request\n");
      return;
    }
    const auto& request = parser_->get();
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      response_.set(http::field::allow, "GET, HEAD");
      Refuse(http::status::method_not_allowed, "only GET and HEAD of /metrics are answered\n");
      return;
    }
    if (request.chunked() || request.count(http::field::transfer_encoding) != 0 ||
        (parser_->content_length() && *parser_->content_length() != 0)) {
      Refuse(http::status::payload_too_large, "a request to this listener carries no body\n");
      return;
    }
    if (request.count(http::field::content_encoding) != 0) {
      Refuse(http::status::unsupported_media_type, "a request to this listener has no Content-Encoding\n");
      return;
    }
    const std::string_view target = View(request.target());
    const bool keep = request.keep_alive() && ++served_ < kListenerRequestsPerConnection;
    if (target.substr(0, target.find('?')) != "/metrics") {
      Send(http::status::not_found, "text/plain; charset=utf-8", "not found: the metrics are at /metrics\n",
           keep);
      return;
    }
    const Exposition form = FormAccepted(View(request[http::field::accept]));
    std::shared_ptr<const std::string> text = state_.text(form);
    if (!text) {
      Send(http::status::service_unavailable, "text/plain; charset=utf-8",
           "no figures yet: the load is starting\n", keep);
      return;
    }
    Send(http::status::ok,
         form == Exposition::kOpenMetrics ? kOpenMetricsContentType : kPrometheusContentType, std::move(text),
         keep);
  }

  // Answers and then closes: whatever follows the header (a body, another
  // request) is read only to be dropped.
  void Refuse(http::status status, std::string_view reason) {
    Send(status, "text/plain; charset=utf-8", reason, false);
  }

  void Send(http::status status, std::string_view type, std::string_view reason, bool keep) {
    Send(status, type, std::make_shared<const std::string>(reason), keep);
  }

  // Every connection that answers at once shares the one text.
  void Send(http::status status, std::string_view type, std::shared_ptr<const std::string> body, bool keep) {
    const bool head = parser_->get().method() == http::verb::head;
    response_.result(status);
    response_.version(11);
    response_.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    response_.keep_alive(keep);
    body_ = std::move(body);
    response_.body() = {body_->data(), body_->size()};
    response_.prepare_payload();  // HEAD's too: the length of GET's answer
    stream_.expires_after(kListenerDeadline);
    serializer_.emplace(response_);
    if (head) serializer_->split(true);
    auto sent = [self = shared_from_this(), keep](error_code error, std::size_t /*bytes*/) {
      self->serializer_.reset();
      if (error) return;
      if (!keep) {
        self->Drain();
        return;
      }
      self->response_ = {};
      self->body_.reset();
      self->Read();
    };
    if (head)
      http::async_write_header(stream_, *serializer_, std::move(sent));
    else
      http::async_write(stream_, *serializer_, std::move(sent));
  }

  void Drain() {
    error_code ignored;
    static_cast<void>(stream_.socket().shutdown(tcp::socket::shutdown_send, ignored));
    DrainSome();
  }

  void DrainSome() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 4096>>();
    stream_.async_read_some(asio::buffer(*scratch_),
                            [self = shared_from_this()](error_code error, std::size_t bytes) {
                              self->drained_ += bytes;
                              if (!error && self->drained_ < kDrainLimit) self->DrainSome();
                            });
  }

  void Release() {
    if (place_ == state_.held.end()) return;
    state_.held.erase(place_);
    place_ = state_.held.end();
  }

  beast::tcp_stream stream_;
  MetricsListener::State& state_;
  std::list<Session*>::iterator place_;
  beast::flat_buffer buffer_{kListenerHeaderLimit};
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::shared_ptr<const std::string> body_;
  http::response<http::span_body<const char>> response_;
  std::optional<http::response_serializer<http::span_body<const char>>> serializer_;
  std::unique_ptr<std::array<char, 4096>> scratch_;  // made for a drain alone
  std::size_t drained_ = 0;
  unsigned served_ = 0;
};

}  // namespace

// Always ready for the next connection: at the bound, the oldest one held
// goes (the slowest, as every request is answered at once), so that no
// number of clients holding connections shuts out a scrape.
void MetricsListener::State::Accept() {
  acceptor.async_accept([this](error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (error) {  // out of descriptors or memory: tried again in a while, not in a spin
      pause.expires_after(std::chrono::milliseconds(100));
      pause.async_wait([this](error_code waited) {
        if (!waited) Accept();
      });
      return;
    }
    if (held.size() >= kListenerConnections) held.front()->Evict();
    std::make_shared<Session>(std::move(socket), *this)->Read();
    Accept();
  });
}

MetricsListener::MetricsListener() = default;

MetricsListener::~MetricsListener() { Stop(); }

namespace {

// Opens, binds and listens on `at`; IPv6's any address with IPV6_V6ONLY off,
// so that IPv4 clients reach it too.
error_code Listen(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  error_code error;
  error_code ignored;
  acceptor.close(ignored);
  if (acceptor.open(at.protocol(), error)) return error;
  static_cast<void>(acceptor.set_option(tcp::acceptor::reuse_address(true), ignored));
  if (at.address().is_v6() && at.address().is_unspecified())
    static_cast<void>(acceptor.set_option(asio::ip::v6_only(false), ignored));
  if (acceptor.bind(at, error) || acceptor.listen(kListenerBacklog, error)) acceptor.close(ignored);
  return error;
}

}  // namespace

std::variant<std::unique_ptr<MetricsListener>, std::string> MetricsListener::Start(
    const ListenAddress& address, Text text) {
  std::unique_ptr<MetricsListener> listener(new MetricsListener());
  listener->state_ = std::make_unique<State>(std::move(text));
  State& state = *listener->state_;
  error_code error;
  if (address.host.empty()) {
    // Every address: IPv6 and IPv4 on one socket, or IPv4 alone on a host without IPv6.
    error = Listen(state.acceptor, tcp::endpoint(asio::ip::address_v6::any(), address.port));
    if (error == asio::error::address_family_not_supported ||
        error == boost::system::errc::address_not_available)
      error = Listen(state.acceptor, tcp::endpoint(asio::ip::address_v4::any(), address.port));
  } else {
    tcp::resolver resolver(state.loop);
    const auto found = resolver.resolve(address.host, std::to_string(address.port),
                                        tcp::resolver::numeric_service | tcp::resolver::passive, error);
    if (!error) {
      error = asio::error::host_not_found;
      for (const auto& entry : found)
        if (!(error = Listen(state.acceptor, entry.endpoint()))) break;
    }
  }
  if (error) {
    return "heatspindle-soak: could not run: --listen cannot listen on " +
           (address.host.find(':') == std::string::npos ? address.host : "[" + address.host + "]") + ":" +
           std::to_string(address.port) + ": " + error.message();
  }
  state.Accept();
  listener->thread_ = std::thread([&state] {
    LowestPriority();
    for (;;) {
      try {
        state.loop.run();
        return;
      } catch (...) {  // one request's failure (out of memory) ends that request alone
      }
    }
  });
  return listener;
}

void MetricsListener::Stop() {
  if (!thread_.joinable()) return;
  state_->loop.stop();
  thread_.join();
  // Every connection goes with the loop, whatever its client was doing.
  state_.reset();
}

}  // namespace soak
