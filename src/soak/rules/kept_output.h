#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace soak {

/// What a program wrote, kept within bounds: the first `head` bytes and the
/// last `tail`, however much it writes (a refusal is quoted from the start,
/// a crash's last words are at the end).
class KeptOutput {
 public:
  explicit KeptOutput(std::size_t head = 4096, std::size_t tail = 4096)
      : head_limit_(head), tail_limit_(tail) {}

  void Add(std::string_view text);

  /// The start, then, where some was left out, a line that says how much,
  /// then the end.
  std::string Text() const;

 private:
  std::size_t head_limit_, tail_limit_;
  std::string head_, tail_;
  std::uint64_t dropped_ = 0;
};

}  // namespace soak
