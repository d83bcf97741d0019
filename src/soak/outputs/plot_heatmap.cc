#include "soak/outputs/plot_heatmap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "soak/outputs/plot_order.h"
#include "soak/outputs/xml.h"
#include "soak/rules/format.h"
#include "soak/rules/statistics.h"

namespace soak {
namespace {

// The geometry, in SVG user units (pixels at 1600 wide).
constexpr double kWidth = 1600;
constexpr double kLeft = 96;    // group labels and processor numbers
constexpr double kRight = 80;   // the verdict marks and the failing processors' names
constexpr double kHeader = 44;  // a panel's title and its legend
constexpr double kAxis = 22;    // the time labels under a panel
constexpr double kPanelGap = 18;
constexpr int kGroupGap = 6;         // between packages and core types
constexpr double kGridHeight = 400;  // the rows' height, at most, before the rows' limits
constexpr int kMinRow = 2, kMaxRow = 14;
constexpr std::size_t kReasonLines = 6;
constexpr std::string_view kFailColour = "#d62728";
constexpr std::string_view kNoFigure = "#ffffff";

// A panel's shades: bucket b holds values from edges[b-1] (or below all) up to edges[b].
struct Scale {
  std::vector<double> edges;  // ascending, within (0, 1]
  double threshold = 0;       // below it a value fails

  // The bucket of `value`: how many edges it reaches.
  int Bucket(double value) const {
    int bucket = 0;
    for (const double edge : edges) bucket += value >= edge ? 1 : 0;
    return bucket;
  }
  int Buckets() const { return static_cast<int>(edges.size()) + 1; }
  double Lower(int bucket) const { return bucket == 0 ? 0 : edges[static_cast<std::size_t>(bucket - 1)]; }
  std::optional<double> Upper(int bucket) const {
    if (bucket >= static_cast<int>(edges.size())) return std::nullopt;
    return edges[static_cast<std::size_t>(bucket)];
  }

  // Warm and darker the lower below the threshold; above it light, lightest at the top.
  std::string_view Colour(int bucket) const {
    const std::optional<double> upper = Upper(bucket);
    if (upper && *upper <= threshold + 1e-9) {
      const double lower = Lower(bucket);
      if (lower < 0.25) return "#67001f";
      if (lower < 0.5) return "#d73027";
      if (lower < 0.75) return "#f46d43";
      return "#fdae61";
    }
    return upper ? "#9ecae1" : "#eef3f8";
  }
};

// Quarters below the threshold, and one shade between it and the top.
Scale ScaleOf(double threshold) {
  Scale scale{.edges = {0.25, 0.5, 0.75, threshold, threshold + (1 - threshold) / 2}, .threshold = threshold};
  std::ranges::sort(scale.edges);
  std::erase_if(scale.edges, [](double edge) { return !(edge > 0 && edge <= 1); });
  scale.edges.erase(std::unique(scale.edges.begin(), scale.edges.end(),
                                [](double a, double b) { return std::abs(a - b) < 1e-9; }),
                    scale.edges.end());
  return scale;
}

std::string Coordinate(double value) { return FixedText(value, 1); }

std::string Text(double x, double y, std::string_view anchor, std::string_view content,
                 Attributes more = {}) {
  more.insert(more.begin(),
              {{"x", Coordinate(x)}, {"y", Coordinate(y)}, {"text-anchor", std::string(anchor)}});
  return Tag("text", more, ">") + XmlText(content) + "</text>\n";
}

std::string Rect(double x, double y, double width, double height, Attributes more) {
  more.insert(more.begin(), {{"x", Coordinate(x)},
                             {"y", Coordinate(y)},
                             {"width", Coordinate(std::max(0.0, width))},
                             {"height", Coordinate(height)}});
  return Tag("rect", more);
}

std::string Line(double x1, double y1, double x2, double y2, Attributes more) {
  more.insert(
      more.begin(),
      {{"x1", Coordinate(x1)}, {"y1", Coordinate(y1)}, {"x2", Coordinate(x2)}, {"y2", Coordinate(y2)}});
  return Tag("line", more);
}

std::string PercentLabel(double share) { return FixedText(share * 100, share * 100 < 10 ? 1 : 0); }

// Each processor's lowest busy share and work rate per column.
struct Columns {
  std::size_t count = 1;
  double width_s = 1;
  std::vector<std::vector<std::optional<double>>> busy, rate;  // [position][column]
};

std::optional<double> Lowest(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A point covers the columns whose middles its span holds; one narrower than
// a column, the column of its middle.
Columns ColumnsOf(const std::vector<CpuResult>& cpus, double t_max, std::size_t most) {
  Columns columns;
  std::size_t points = 1;
  for (const CpuResult& cpu : cpus) points = std::max(points, cpu.series.size());
  columns.count = std::clamp<std::size_t>(points, 1, most);
  columns.width_s = t_max / static_cast<double>(columns.count);
  const auto last = static_cast<double>(columns.count - 1);
  for (const CpuResult& cpu : cpus) {
    std::vector<std::optional<double>> busy(columns.count), rate(columns.count);
    for (const PlotPoint& point : cpu.series) {
      // A point of no span told covers a column's time up to its end.
      const double span_s = point.span_s > 0 ? point.span_s : columns.width_s;
      const double from = (point.t_s - span_s) / columns.width_s;
      const double to = point.t_s / columns.width_s;
      double first = std::ceil(from - 0.5), end = std::floor(to - 0.5);
      if (first > end) first = end = std::floor((from + to) / 2);
      first = std::clamp(first, 0.0, last);
      end = std::clamp(end, 0.0, last);
      for (auto c = static_cast<std::size_t>(first); c <= static_cast<std::size_t>(end); ++c) {
        busy[c] = Lowest(busy[c], point.lowest_busy);
        rate[c] = Lowest(rate[c], point.lowest_passes_per_s);
      }
    }
    columns.busy.push_back(std::move(busy));
    columns.rate.push_back(std::move(rate));
  }
  return columns;
}

// Per column, each processor's rate over the median of its peer group's
// (itself among them) where the group has more than the peer rule's fewest.
std::vector<std::vector<std::optional<double>>> AgainstPeers(const std::vector<CpuResult>& cpus,
                                                             const Columns& columns) {
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < cpus.size(); ++i) groups[cpus[i].verdict.peer.group].push_back(i);
  std::vector<std::vector<std::optional<double>>> ratio(cpus.size(),
                                                        std::vector<std::optional<double>>(columns.count));
  std::vector<double> rates;
  for (const auto& [name, members] : groups) {
    if (members.size() <= kMinPeers) continue;
    for (std::size_t c = 0; c < columns.count; ++c) {
      rates.clear();
      for (const std::size_t i : members) {
        if (columns.rate[i][c]) rates.push_back(*columns.rate[i][c]);
      }
      if (rates.size() <= kMinPeers) continue;
      const double median = Median(rates);
      if (!(median > 0)) continue;
      for (const std::size_t i : members) {
        if (columns.rate[i][c]) ratio[i][c] = *columns.rate[i][c] / median;
      }
    }
  }
  return ratio;
}

// A mark on a processor's rows: a worker's end, its unpinning.
struct Mark {
  double at_s = 0;
  std::string kind;
};

std::vector<Mark> MarksOf(const CpuResult& cpu) {
  std::vector<Mark> marks;
  for (const WorkerEnd& end : cpu.summary.ended) marks.push_back({end.at_s, "ended"});
  if (cpu.summary.unpinned) marks.push_back({cpu.summary.unpinned_at_s, "unpinned"});
  // Further kinds (a machine check on the processor) are marked the same way.
  return marks;
}

bool RuleFailed(const CpuResult& cpu, std::string_view rule) {
  return std::ranges::any_of(cpu.verdict.rules, [rule](const RuleResult& result) {
    return result.rule == rule && result.status == RuleStatus::kFailed;
  });
}

struct Layout {
  RowOrder order;
  int row_height = kMinRow;
  std::vector<int> row_y;  // each row's top within the grid
  int grid_height = 0;
  double t_max = 1;
  double X(double t) const { return kLeft + std::clamp(t / t_max, 0.0, 1.0) * (kWidth - kLeft - kRight); }
};

Layout LayoutOf(const SoakResult& result, double t_max) {
  Layout layout;
  std::vector<CpuPlace> places;
  std::vector<std::int32_t> numbers;
  for (const CpuResult& cpu : result.cpus) {
    places.push_back(cpu.place);
    numbers.push_back(cpu.summary.cpu);
  }
  layout.order = TopologyOrder(places, numbers);
  const auto rows = static_cast<double>(std::max<std::size_t>(1, result.cpus.size()));
  layout.row_height = std::clamp(static_cast<int>(std::floor(kGridHeight / rows)), kMinRow, kMaxRow);
  int y = 0;
  for (std::size_t g = 0; g < layout.order.groups.size(); ++g) {
    if (g > 0) y += kGroupGap;
    for (std::size_t r = 0; r < layout.order.groups[g].count; ++r) {
      layout.row_y.push_back(y);
      y += layout.row_height;
    }
  }
  layout.grid_height = y;
  layout.t_max = t_max;
  return layout;
}

struct HeatPanel {
  std::string_view name;
  std::string label;
  Scale scale;
  const std::vector<std::vector<std::optional<double>>>* values;  // [position][column]
  std::string_view failed_rule;                                   // its rows outlined where it failed
};

// A round step (1, 2, 2.5 or 5 times a power of ten) at least `rough`.
double RoundStep(double rough) {
  if (!(rough > 0) || !std::isfinite(rough)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double factor : {1.0, 2.0, 2.5, 5.0}) {
    if (rough <= factor * power * 1.000001) return factor * power;
  }
  return 10 * power;
}

// Seconds, minutes or hours, whichever keeps the labels short, at round steps.
std::string TimeAxis(const Layout& layout, double y) {
  const auto [unit, name] = layout.t_max > 7200  ? std::pair{3600.0, " h"}
                            : layout.t_max > 180 ? std::pair{60.0, " min"}
                                                 : std::pair{1.0, " s"};
  const double end = layout.t_max / unit;
  const double step = RoundStep(end / 8);
  std::string svg;
  for (int k = 0; static_cast<double>(k) * step <= end * 1.000001; ++k) {
    const double t = static_cast<double>(k) * step;
    const double x = layout.X(t * unit);
    svg += Line(x, y, x, y + 4, {{"stroke", "#888"}});
    svg += Text(x, y + 16, k == 0 ? "start" : "middle", AxisText(t) + name);
  }
  return svg;
}

// The shades' legend, right-aligned on the panel's header.
std::string ScaleLegend(const Scale& scale, double y) {
  std::vector<std::pair<std::string_view, std::string>> entries = {{kNoFigure, "no figure"}};
  for (int b = 0; b < scale.Buckets(); ++b) {
    const std::optional<double> upper = scale.Upper(b);
    std::string text = !upper   ? ">= " + PercentLabel(scale.Lower(b)) + " %"
                       : b == 0 ? "< " + PercentLabel(*upper) + " %"
                                : PercentLabel(scale.Lower(b)) + "-" + PercentLabel(*upper) + " %";
    if (upper && *upper <= scale.threshold + 1e-9) text += " FAIL";
    entries.emplace_back(scale.Colour(b), text);
  }
  constexpr double kEntry = 104;
  double x = kWidth - kRight - kEntry * static_cast<double>(entries.size());
  std::string svg = Tag("g", {{"class", "scale"}}, ">\n");
  for (const auto& [colour, text] : entries) {
    svg += Rect(x, y - 10, 14, 12, {{"fill", std::string(colour)}, {"stroke", "#888"}});
    svg += Text(x + 18, y, "start", text);
    x += kEntry;
  }
  return svg + "</g>\n";
}

std::string PanelSvg(const SoakResult& result, const Layout& layout, const Columns& columns,
                     const HeatPanel& panel, double top) {
  const double grid_top = top + kHeader;
  const double grid_right = kWidth - kRight;
  const double grid_width = grid_right - kLeft;
  std::string svg = Tag("g", {{"class", "panel"}, {"data-panel", std::string(panel.name)}}, ">\n");
  svg += Text(kLeft, top + 14, "start", panel.label, {{"class", "label"}});
  svg += ScaleLegend(panel.scale, top + 34);

  // The commonest shade is the background of each group's block.
  const int buckets = panel.scale.Buckets();
  const auto bucket_of = [&](std::size_t position, std::size_t c) {
    const std::optional<double>& value = (*panel.values)[position][c];
    return value && std::isfinite(*value) ? panel.scale.Bucket(*value) : -1;
  };
  std::vector<std::size_t> counts(static_cast<std::size_t>(buckets) + 1);
  for (const std::size_t position : layout.order.rows) {
    for (std::size_t c = 0; c < columns.count; ++c)
      ++counts[static_cast<std::size_t>(bucket_of(position, c)) + 1];
  }
  const int background = static_cast<int>(std::ranges::max_element(counts) - counts.begin()) - 1;
  const auto colour_of = [&](int bucket) {
    return std::string(bucket < 0 ? kNoFigure : panel.scale.Colour(bucket));
  };
  svg += Tag("g", {{"class", "blocks"}}, ">\n");
  for (const RowGroup& group : layout.order.groups) {
    const double y = grid_top + layout.row_y[group.first];
    svg += Rect(kLeft, y, grid_width, static_cast<double>(group.count) * layout.row_height,
                {{"fill", colour_of(background)}});
  }
  svg += "</g>\n";

  // Rows in column units across, pixels down: a run of equal cells is one rectangle.
  const double column_width = grid_width / static_cast<double>(columns.count);
  svg += Tag("g",
             {{"class", "cells"},
              {"shape-rendering", "crispEdges"},
              {"transform", "translate(" + Coordinate(kLeft) + " " + Coordinate(grid_top) + ") scale(" +
                                FixedText(column_width, 6) + " 1)"}},
             ">\n");
  std::vector<std::string> paths(static_cast<std::size_t>(buckets) + 1);
  for (std::size_t row = 0; row < layout.order.rows.size(); ++row) {
    const std::size_t position = layout.order.rows[row];
    const std::string y = std::to_string(layout.row_y[row]);
    const std::string height = std::to_string(layout.row_height);
    for (std::string& path : paths) path.clear();
    for (std::size_t c = 0; c < columns.count;) {
      const int bucket = bucket_of(position, c);
      std::size_t end = c + 1;
      while (end < columns.count && bucket_of(position, end) == bucket) ++end;
      if (bucket != background) {
        const std::string length = std::to_string(end - c);
        paths[static_cast<std::size_t>(bucket) + 1] +=
            "M" + std::to_string(c) + " " + y + "h" + length + "v" + height + "h-" + length + "z";
      }
      c = end;
    }
    svg += Tag("g", {{"class", "row"}, {"data-cpu", std::to_string(result.cpus[position].summary.cpu)}}, ">");
    for (std::size_t b = 0; b < paths.size(); ++b) {
      if (!paths[b].empty())
        svg += Tag("path", {{"fill", colour_of(static_cast<int>(b) - 1)}, {"d", paths[b]}}, "/>");
    }
    svg += "</g>\n";
  }
  svg += "</g>\n";

  // The baseline's end, failed windows, marks.
  if (const auto& baseline = result.info.thresholds.baseline; baseline && !baseline->forever) {
    const double x = layout.X(static_cast<double>(baseline->milliseconds) / 1000);
    svg += Line(
        x, grid_top - 4, x, grid_top + layout.grid_height + 2,
        {{"class", "baseline"}, {"stroke", "#1f4e9a"}, {"stroke-width", "1.5"}, {"stroke-dasharray", "5 3"}});
    svg += Text(x + 3, grid_top - 4, "start", "baseline ends", {{"fill", "#1f4e9a"}, {"font-size", "10"}});
  }
  const double rh = layout.row_height;
  for (std::size_t row = 0; row < layout.order.rows.size(); ++row) {
    const CpuResult& cpu = result.cpus[layout.order.rows[row]];
    const double y = grid_top + layout.row_y[row];
    const std::string number = std::to_string(cpu.summary.cpu);
    if (!panel.failed_rule.empty() && RuleFailed(cpu, panel.failed_rule)) {
      std::optional<std::pair<double, double>> span;
      if (panel.failed_rule == "busy" && cpu.summary.lowest_busy_window) {
        span = {cpu.summary.lowest_busy_window->start_s, cpu.summary.lowest_busy_window->length_s};
      } else if (panel.failed_rule == "rate" && cpu.summary.lowest_rate_window) {
        span = {cpu.summary.lowest_rate_window->start_s, cpu.summary.lowest_rate_window->length_s};
      } else if (panel.failed_rule == "peer") {
        // Judged over all of the soak after the baseline.
        const auto& baseline = result.info.thresholds.baseline;
        const double from =
            baseline && !baseline->forever ? static_cast<double>(baseline->milliseconds) / 1000 : 0;
        span = {from, layout.t_max - from};
      }
      if (span) {
        const double x = layout.X(span->first);
        svg += Rect(x - 1, y - 2, std::max(3.0, layout.X(span->first + span->second) - x) + 2, rh + 4,
                    {{"class", "failed-window"},
                     {"data-cpu", number},
                     {"fill", "none"},
                     {"stroke", "#000000"},
                     {"stroke-width", "1.5"}});
      }
    }
    for (const Mark& mark : MarksOf(cpu)) {
      const double x = layout.X(mark.at_s);
      svg += Line(x, y - 3, x, y + rh + 3,
                  {{"class", "event"},
                   {"data-cpu", number},
                   {"data-kind", mark.kind},
                   {"stroke", "#000000"},
                   {"stroke-width", "2"}});
    }
  }
  svg += TimeAxis(layout, grid_top + layout.grid_height + 2);
  return svg + "</g>\n";
}

// The processor numbers and groups at the left, the failing ones at the
// right: a label names a core's processors ("0,96"), for as many cores as
// leave a label's height between labels.
std::string RowLabels(const SoakResult& result, const Layout& layout, double grid_top) {
  std::string svg = Tag("g", {{"class", "row-labels"}, {"font-size", "10"}}, ">\n");
  const auto place_of = [&](std::size_t row) -> const CpuPlace& {
    return result.cpus[layout.order.rows[row]].place;
  };
  const auto same_core = [&](std::size_t a, std::size_t b) {
    return place_of(a).core && place_of(a).core == place_of(b).core &&
           place_of(a).package == place_of(b).package && place_of(a).core_type == place_of(b).core_type;
  };
  const auto name_of = [&](std::size_t row) {
    const CpuResult& cpu = result.cpus[layout.order.rows[row]];
    return std::to_string(cpu.place.os_cpu >= 0 ? cpu.place.os_cpu : cpu.summary.cpu);
  };
  double next_left = -1e9, last_right = -1e9;
  for (const RowGroup& group : layout.order.groups) {
    const double top = grid_top + layout.row_y[group.first];
    const double middle = top + static_cast<double>(group.count) * layout.row_height / 2;
    if (!group.label.empty()) {
      svg += Text(16, middle, "middle", group.label,
                  {{"class", "label"}, {"transform", "rotate(-90 16 " + Coordinate(middle) + ")"}});
    }
    for (std::size_t row = group.first; row < group.first + group.count; ++row) {
      const CpuResult& cpu = result.cpus[layout.order.rows[row]];
      const double y = grid_top + layout.row_y[row];
      const double centre = y + layout.row_height / 2.0 + 3.5;
      if ((row == group.first || !same_core(row - 1, row)) && y >= next_left) {
        std::string names = name_of(row);
        for (std::size_t next = row + 1; next < group.first + group.count && same_core(row, next); ++next)
          names += "," + name_of(next);
        svg += Text(kLeft - 6, centre, "end", names);
        next_left = y + 11;
      }
      const bool failing = cpu.verdict.state == Outcome::kFail;
      if (cpu.verdict.state != Outcome::kPass) {
        svg += Rect(kWidth - kRight + 4, y, 8, layout.row_height,
                    {{"class", failing ? "verdict fail" : "verdict incomplete"},
                     {"fill", std::string(failing ? kFailColour : "#999999")}});
      }
      if (failing && centre - last_right >= 10) {
        svg += Text(kWidth - kRight + 16, centre, "start", "cpu " + name_of(row),
                    {{"fill", std::string(kFailColour)}});
        last_right = centre;
      }
    }
  }
  return svg + "</g>\n";
}

}  // namespace

std::string HeatmapSvg(const SoakResult& result) {
  const RunInfo& info = result.info;
  double t_max = std::max(1.0, info.ran_s);
  for (const CpuResult& cpu : result.cpus) {
    for (const PlotPoint& point : cpu.series) t_max = std::max(t_max, point.t_s);
  }
  const Layout layout = LayoutOf(result, t_max);
  const Columns columns = ColumnsOf(result.cpus, t_max, static_cast<std::size_t>(kWidth - kLeft - kRight));

  std::vector<std::vector<std::optional<double>>> baseline(result.cpus.size());
  for (std::size_t i = 0; i < result.cpus.size(); ++i) {
    const std::optional<double> rate = result.cpus[i].summary.baseline_rate;
    baseline[i].resize(columns.count);
    for (std::size_t c = 0; c < columns.count; ++c) {
      if (rate && *rate > 0 && columns.rate[i][c]) baseline[i][c] = *columns.rate[i][c] / *rate;
    }
  }
  const std::vector<std::vector<std::optional<double>>> peers = AgainstPeers(result.cpus, columns);
  const Thresholds& thresholds = info.thresholds;
  const std::vector<HeatPanel> panels = {
      {"busy", "Busy % net of steal, by CPU (rows) over time; each cell its lowest interval",
       ScaleOf(thresholds.min_busy), &columns.busy, "busy"},
      {"rate", "Work rate against the CPU's own baseline (its lowest interval, % of the baseline's rate)",
       ScaleOf(1 - thresholds.max_rate_drop), &baseline, "rate"},
      {"peer", "Work rate against its peers (% of the median of its peer group in the same column)",
       ScaleOf(1 - thresholds.max_peer_gap), &peers, "peer"},
  };

  // The title: the soak, its verdict and the first reasons.
  std::vector<std::string> reasons = ReasonLines(result);
  const std::size_t more = reasons.size() > kReasonLines ? reasons.size() - kReasonLines : 0;
  reasons.resize(std::min(reasons.size(), kReasonLines));
  if (more > 0) reasons.push_back("... and " + std::to_string(more) + " more");
  const double title_height = 84 + 15 * static_cast<double>(reasons.size());
  const double panel_height = kHeader + layout.grid_height + kAxis + kPanelGap;
  const double height = title_height + panel_height * static_cast<double>(panels.size()) + 28;

  std::string svg = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    "\n" +
                    Tag("svg",
                        {{"xmlns", "http://www.w3.org/2000/svg"},
                         {"width", Coordinate(kWidth)},
                         {"height", Coordinate(height)},
                         {"viewBox", "0 0 " + Coordinate(kWidth) + " " + Coordinate(height)},
                         {"font-family", "sans-serif"},
                         {"font-size", "12"},
                         {"data-cpus", std::to_string(result.cpus.size())}},
                        ">\n");
  const bool pass = result.overall == Outcome::kPass;
  const std::string title = "heatspindle-soak on " + info.machine.host + ": " + OutcomeName(result.overall);
  svg += "<title>" + XmlText(title) + "</title>\n";
  svg += "<style>.label{font-weight:bold}</style>\n" +
         Tag("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "white"}});
  svg += Text(kLeft, 26, "start", title,
              {{"font-size", "20"}, {"fill", std::string(pass ? "#222222" : kFailColour)}});
  std::string arguments = info.program;
  for (const std::string& argument : info.mode_arguments) arguments += " " + argument;
  svg += Text(kLeft, 46, "start",
              arguments + "  -  " + std::to_string(result.cpus.size()) + " CPUs, ran " +
                  SecondsText(info.ran_s) +
                  (info.stopped_by ? ", stopped by " + *info.stopped_by : std::string()) +
                  (info.load_ended ? ", the load ended (" + *info.load_ended + ")" : std::string()));
  svg += Text(kLeft, 66, "start", VerdictLine(result),
              {{"class", "verdict-line label"}, {"fill", std::string(pass ? "#222222" : kFailColour)}});
  for (std::size_t r = 0; r < reasons.size(); ++r) {
    svg += Text(kLeft, 84 + 15 * static_cast<double>(r), "start", reasons[r],
                {{"class", "reason"}, {"font-size", "11"}});
  }

  for (std::size_t p = 0; p < panels.size(); ++p) {
    const double top = title_height + static_cast<double>(p) * panel_height;
    svg += PanelSvg(result, layout, columns, panels[p], top);
    svg += RowLabels(result, layout, top + kHeader);
  }

  // What the marks mean.
  const double y = height - 12;
  svg += Tag("g", {{"class", "legend"}}, ">\n");
  svg += Rect(kLeft, y - 10, 22, 10, {{"fill", "none"}, {"stroke", "#000000"}, {"stroke-width", "1.5"}});
  svg += Text(kLeft + 28, y, "start", "a failed window (the lowest, of a rule that failed)");
  svg += Line(kLeft + 360, y - 12, kLeft + 360, y + 2, {{"stroke", "#000000"}, {"stroke-width", "2"}});
  svg += Text(kLeft + 366, y, "start", "a worker ended or was unpinned");
  svg += Line(kLeft + 600, y - 12, kLeft + 600, y + 2,
              {{"stroke", "#1f4e9a"}, {"stroke-width", "1.5"}, {"stroke-dasharray", "5 3"}});
  svg += Text(kLeft + 606, y, "start", "the baseline's end");
  svg += Rect(kLeft + 760, y - 10, 8, 10, {{"fill", std::string(kFailColour)}});
  svg +=
      Text(kLeft + 774, y, "start", "FAIL (grey: INCOMPLETE); rows by package, core type, core, SMT sibling");
  svg += "</g>\n</svg>\n";
  return svg;
}

}  // namespace soak
