#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace worker {

/// The xoshiro256** generator of Blackman and Vigna, as published.
class Xoshiro256ss {
 public:
  explicit Xoshiro256ss(const std::array<std::uint64_t, 4>& state) : s_(state) {}

  std::uint64_t Next() {
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

  /// One of the 2^53 values k * 2^-53, from 0 up to 1 - 2^-53.
  double NextDouble() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  std::array<std::uint64_t, 4> s_;
};

}  // namespace worker
