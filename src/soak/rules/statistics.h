#pragma once

// Statistics that the rules, the fleet's comparison and the plot share, and
// the streaming ones that the tracker folds a processor's intervals into,
// each of bounded memory whatever the soak's length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "soak/rules/figures.h"

namespace soak {

/// The median of `values` (not empty): the middle one, or the mean of the
/// two middle ones.
inline double Median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// Work rates on a log scale: bin i holds [1.01^i, 1.01^(i+1)).
class RateHistogram {
 public:
  void Add(double rate);

  /// The rate below which a share `q` of the rates lies (nearest rank), as
  /// the middle of its bin; nothing before the first rate.
  std::optional<double> Quantile(double q) const;

  std::size_t Held() const { return bins_.size(); }
  std::uint64_t Count() const { return count_; }

 private:
  static double LogStep();
  static constexpr int kLowestBin = -695;   // 1e-3 passes/s
  static constexpr int kHighestBin = 3008;  // 1e13 passes/s
  std::map<int, std::uint64_t> bins_;
  std::uint64_t zeros_ = 0;
  std::uint64_t count_ = 0;
};

/// A running mean of an optional figure.
struct Mean {
  double sum = 0;
  std::int64_t count = 0;
  void Add(const std::optional<double>& value);
  void Add(const Mean& other);
  std::optional<double> Value() const;
};

/// A series of at most `max_points`: when full, adjacent pairs are merged,
/// and each point from then on covers twice as many intervals. A merged point
/// holds its intervals' means and the lowest busy share and rate among them.
class Plot {
 public:
  explicit Plot(std::size_t max_points) : max_points_(max_points) {}

  /// One interval's figures (its lowest are its own).
  void Add(const PlotPoint& point);

  const std::vector<PlotPoint>& Points() const { return points_; }

 private:
  // What a point averages, kept beside it so that merged points weigh right.
  struct Sums {
    std::int64_t intervals = 0;
    Mean busy{}, rate{}, temperature{};
  };

  // Point `at` takes in `later`, which follows it.
  void Merge(std::size_t at, const PlotPoint& later, const Sums& later_sums);

  std::size_t max_points_;
  std::int64_t intervals_per_point_ = 1;
  std::vector<PlotPoint> points_;
  std::vector<Sums> sums_;
};

/// Time of one interval or of several: the workers' CPU time, wall time net
/// of steal, steal, wall, and the passes made (where counted; of several,
/// the sum of those counted).
struct Slice {
  double start_s = 0, end_s = 0;
  double worker_s = 0, net_s = 0, steal_s = 0, wall_s = 0;
  std::optional<double> passes;
  bool later = false;  // past the baseline
  // What else went on (Evidence), in seconds; a figure not read in every
  // slice summed is not known over them.
  double waited_s = 0, absent_s = 0, stopped_s = 0, others_s = 0, quota_s = 0, mhz_s = 0;
  std::uint64_t throttle_rises = 0;
  std::uint32_t without_wait = 0, without_others = 0, without_quota = 0, without_mhz = 0;
  /// The evidence of the time it sums.
  Evidence EvidenceOf() const;
  void Add(const Slice& other);
  void Remove(const Slice& other);
};

/// The intervals of the last `length_s`, with their sums; the lowest busy
/// share and later work rate of a whole window.
class Window {
 public:
  explicit Window(double length_s) : length_s_(length_s) {}

  void Add(const Slice& slice, bool steal_known);

  /// A stretch not watched lies between the intervals held and the next:
  /// no window spans it, and the next whole window starts after it.
  void Restart();

  const std::optional<LowWindow>& LowestBusy() const { return lowest_busy_; }
  const std::optional<LowWindow>& LowestRate() const { return lowest_rate_; }
  const std::optional<LowWindow>& MostStolen() const { return most_stolen_; }
  std::size_t Held() const { return slices_.size(); }

 private:
  double length_s_;
  std::deque<Slice> slices_;
  Slice sums_;
  std::size_t without_passes_ = 0;
  std::optional<LowWindow> lowest_busy_, lowest_rate_, most_stolen_;
};

/// A share of a processor's time over the intervals where the OS tells it.
struct ShareOfTime {
  double part_s = 0, total_s = 0;
  void Add(const std::optional<double>& share, double interval_s);
  std::optional<double> Value() const;
};

}  // namespace soak
