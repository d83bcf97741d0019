#pragma once

#include <cstddef>
#include <string>

#include "soak/rules/result.h"

namespace soak {

/// Up to this many processors the plot draws a line each; past it, heatmaps.
inline constexpr std::size_t kMaxLinePlotCpus = 16;

/// The plot of many processors: three heatmaps, processor by time, in
/// <g class="panel" data-panel="busy|rate|peer">: the busy share, the work
/// rate against the processor's own baseline and against the median of its
/// peers (its verdict's peer group) in the same column. One
/// <g class="row" data-cpu="N"> a processor and panel, in the order of
/// TopologyOrder, a gap between packages and core types. Each column is the
/// lowest of the plot points that fall in it (each point itself the lowest of
/// its intervals). Values fall into a few shades, split at the thresholds
/// (warm: below, failing; light: above); the commonest shade of a panel is its
/// background, and each row draws its other shades as one path each, a run
/// of equal cells one rectangle. Failed windows are outlined
/// (<rect class="failed-window">), a worker's end or unpinning marked
/// (<line class="event">), the baseline's end drawn, and each failing row
/// marked at its right. Self-contained, ASCII, 1600 units wide.
std::string HeatmapSvg(const SoakResult& result);

}  // namespace soak
