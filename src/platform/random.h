#pragma once

#include <array>
#include <cstdint>

namespace platform {

using RandomBlock = std::array<std::uint8_t, 32>;

/// Fills `block` from the OS's random source with one request. False when the
/// request fails or delivers fewer bytes.
bool FillRandom(RandomBlock& block);

}  // namespace platform
