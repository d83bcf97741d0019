#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace soak {

/// Where --listen serves the metrics.
struct ListenAddress {
  std::string host;  // a name or address to bind; empty for every address, IPv6 and IPv4
  std::uint16_t port = 0;
};

/// Reads HOST:PORT: `127.0.0.1:9810`, `[::1]:9810`, `localhost:9810`, or
/// `:9810` for every address, IPv6 and IPv4 (as node_exporter's `:9100`). The port is
/// 1 to 65535 in decimal digits; the host has no blank, control character,
/// quote or slash, and an IPv6 address is in brackets. Nothing where it is
/// not such.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace soak
