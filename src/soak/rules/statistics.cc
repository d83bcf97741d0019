#include "soak/rules/statistics.h"

#include <cmath>

namespace soak {
namespace {

// A window counts as whole when the intervals it holds span its length, less rounding.
constexpr double kWholeWindow = 1 - 1e-9;
// A window replaces the lowest so far only when lower by more than rounding.
constexpr double kLower = 1 - 1e-9;

// The lower of two figures, either of which may be missing.
std::optional<double> Lower(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

}  // namespace

void RateHistogram::Add(double rate) {
  ++count_;
  if (rate <= 0) {
    ++zeros_;
    return;
  }
  const double bin = std::floor(std::log(rate) / LogStep());
  ++bins_[static_cast<int>(std::clamp(bin, double{kLowestBin}, double{kHighestBin}))];
}

std::optional<double> RateHistogram::Quantile(double q) const {
  if (count_ == 0) return std::nullopt;
  // Nearest rank: the value below which a share q of the rates lies.
  const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * double(count_))));
  std::uint64_t below = zeros_;
  if (rank <= below) return 0.0;
  for (const auto& [bin, count] : bins_) {
    below += count;
    if (rank <= below) return std::exp((bin + 0.5) * LogStep());  // the bin's middle
  }
  return std::exp((bins_.rbegin()->first + 0.5) * LogStep());
}

double RateHistogram::LogStep() { return std::log(1.01); }

void Mean::Add(const std::optional<double>& value) {
  if (!value) return;
  sum += *value;
  ++count;
}

void Mean::Add(const Mean& other) {
  sum += other.sum;
  count += other.count;
}

std::optional<double> Mean::Value() const {
  return count > 0 ? std::optional(sum / double(count)) : std::nullopt;
}

void Plot::Add(const PlotPoint& point) {
  Sums sums{.intervals = 1};
  sums.busy.Add(point.busy);
  sums.rate.Add(point.passes_per_s);
  sums.temperature.Add(point.temperature_c);
  PlotPoint added = point;
  added.lowest_busy = point.busy;
  added.lowest_passes_per_s = point.passes_per_s;
  if (!points_.empty() && sums_.back().intervals < intervals_per_point_) {
    Merge(points_.size() - 1, added, sums);
    return;
  }
  if (points_.size() == max_points_) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points_.size(); i += 2, ++kept) {
      points_[kept] = points_[i];
      sums_[kept] = sums_[i];
      if (i + 1 < points_.size()) Merge(kept, points_[i + 1], sums_[i + 1]);
    }
    points_.resize(kept);
    sums_.resize(kept);
    intervals_per_point_ *= 2;
  }
  points_.push_back(added);
  sums_.push_back(sums);
}

void Plot::Merge(std::size_t at, const PlotPoint& later, const Sums& later_sums) {
  Sums& sums = sums_[at];
  sums.intervals += later_sums.intervals;
  sums.busy.Add(later_sums.busy);
  sums.rate.Add(later_sums.rate);
  sums.temperature.Add(later_sums.temperature);
  PlotPoint& point = points_[at];
  point.t_s = later.t_s;
  point.span_s += later.span_s;
  point.busy = sums.busy.Value();
  point.passes_per_s = sums.rate.Value();
  point.temperature_c = sums.temperature.Value();
  point.lowest_busy = Lower(point.lowest_busy, later.lowest_busy);
  point.lowest_passes_per_s = Lower(point.lowest_passes_per_s, later.lowest_passes_per_s);
}

void Slice::Add(const Slice& other) {
  worker_s += other.worker_s;
  net_s += other.net_s;
  steal_s += other.steal_s;
  wall_s += other.wall_s;
  // A slice without a count adds none: a window counts such slices itself
  // and tells no rate while it holds one, so that the sum serves again once it
  // has slid out.
  if (other.passes) passes = passes.value_or(0) + *other.passes;
  waited_s += other.waited_s;
  absent_s += other.absent_s;
  stopped_s += other.stopped_s;
  others_s += other.others_s;
  quota_s += other.quota_s;
  mhz_s += other.mhz_s;
  throttle_rises += other.throttle_rises;
  without_wait += other.without_wait;
  without_others += other.without_others;
  without_quota += other.without_quota;
  without_mhz += other.without_mhz;
}

Evidence Slice::EvidenceOf() const {
  Evidence evidence;
  if (net_s <= 0) return evidence;
  const auto share = [this](double part_s, std::uint32_t without) -> std::optional<double> {
    if (without > 0) return std::nullopt;
    return std::clamp(part_s / net_s, 0.0, 1.0);
  };
  evidence.waited = share(waited_s, without_wait);
  evidence.absent = share(absent_s, without_wait);
  evidence.stopped = std::clamp(stopped_s / net_s, 0.0, 1.0);
  evidence.others = share(others_s, without_others);
  evidence.quota = share(quota_s, without_quota);
  if (without_mhz == 0 && wall_s > 0) evidence.mean_mhz = mhz_s / wall_s;
  evidence.throttle_rises = throttle_rises;
  return evidence;
}

void Slice::Remove(const Slice& other) {
  worker_s -= other.worker_s;
  net_s -= other.net_s;
  steal_s -= other.steal_s;
  wall_s -= other.wall_s;
  if (passes && other.passes) *passes -= *other.passes;
  waited_s -= other.waited_s;
  absent_s -= other.absent_s;
  stopped_s -= other.stopped_s;
  others_s -= other.others_s;
  quota_s -= other.quota_s;
  mhz_s -= other.mhz_s;
  throttle_rises -= other.throttle_rises;
  without_wait -= other.without_wait;
  without_others -= other.without_others;
  without_quota -= other.without_quota;
  without_mhz -= other.without_mhz;
}

void Window::Restart() {
  slices_.clear();
  sums_ = {};
  without_passes_ = 0;
}

void Window::Add(const Slice& slice, bool steal_known) {
  slices_.push_back(slice);
  if (slices_.size() == 1) {
    sums_ = slice;
  } else {
    sums_.Add(slice);
  }
  // Counts of passes are missing as a whole or not at all: a slice without
  // them makes the window's rate unknown until it has slid out.
  if (!slice.passes) ++without_passes_;
  while (slices_.size() > 1 && slice.end_s - slices_[1].start_s >= length_s_) {
    if (!slices_.front().passes) --without_passes_;
    sums_.Remove(slices_.front());
    slices_.pop_front();
  }
  const double start_s = slices_.front().start_s;
  const double span_s = slice.end_s - start_s;
  if (span_s < length_s_ * kWholeWindow || sums_.net_s <= 0) return;
  const auto steal = steal_known && sums_.wall_s > 0
                         ? std::optional(std::clamp(sums_.steal_s / sums_.wall_s, 0.0, 1.0))
                         : std::nullopt;
  // The sums are kept by adding and taking away: clamped, rounding never
  // makes a share below 0 or above 1.
  const double busy = std::clamp(sums_.worker_s / sums_.net_s, 0.0, 1.0);
  if (!lowest_busy_ || busy < lowest_busy_->value * kLower) {
    lowest_busy_ = LowWindow{.start_s = start_s,
                             .length_s = span_s,
                             .value = busy,
                             .steal = steal,
                             .evidence = sums_.EvidenceOf()};
  }
  if (steal && (!most_stolen_ || *steal > most_stolen_->value)) {
    most_stolen_ = LowWindow{.start_s = start_s,
                             .length_s = span_s,
                             .value = *steal,
                             .steal = steal,
                             .evidence = sums_.EvidenceOf()};
  }
  if (without_passes_ == 0 && slices_.front().later && sums_.passes) {
    const double rate = std::max(0.0, *sums_.passes / sums_.net_s);
    if (!lowest_rate_ || rate < lowest_rate_->value * kLower) {
      lowest_rate_ = LowWindow{.start_s = start_s,
                               .length_s = span_s,
                               .value = rate,
                               .steal = steal,
                               .evidence = sums_.EvidenceOf()};
    }
  }
}

void ShareOfTime::Add(const std::optional<double>& share, double interval_s) {
  if (!share) return;
  part_s += *share * interval_s;
  total_s += interval_s;
}

std::optional<double> ShareOfTime::Value() const {
  return total_s > 0 ? std::optional(part_s / total_s) : std::nullopt;
}

}  // namespace soak
