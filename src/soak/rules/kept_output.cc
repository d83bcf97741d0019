#include "soak/rules/kept_output.h"

#include <algorithm>

namespace soak {

void KeptOutput::Add(std::string_view text) {
  const std::size_t to_head = std::min(text.size(), head_limit_ - head_.size());
  head_.append(text.substr(0, to_head));
  text.remove_prefix(to_head);
  tail_.append(text);
  // Trimmed once it holds twice its share, so that each byte is moved about once.
  if (tail_.size() > 2 * tail_limit_ || (tail_limit_ == 0 && !tail_.empty())) {
    const std::size_t cut = tail_.size() - tail_limit_;
    dropped_ += cut;
    tail_.erase(0, cut);
  }
}

std::string KeptOutput::Text() const {
  const std::size_t extra = tail_.size() > tail_limit_ ? tail_.size() - tail_limit_ : 0;
  const std::uint64_t dropped = dropped_ + extra;
  if (dropped == 0) return head_ + tail_;
  return head_ + "\n[" + std::to_string(dropped) + " bytes left out]\n" + tail_.substr(extra);
}

}  // namespace soak
