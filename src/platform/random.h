#pragma once

#include <array>
#include <cstdint>

namespace platform {

using RandomBlock = std::array<std::uint8_t, 32>;

/// Readies this process's way to the OS's random source: the fastest the OS
/// offers. Called once, by a worker after it has pinned itself, before its
/// first FillRandom; without it FillRandom takes the plain way.
void PrepareRandom();

/// Fills `block` from the OS's random source with one request. False when the
/// request fails or delivers fewer bytes.
bool FillRandom(RandomBlock& block);

}  // namespace platform
