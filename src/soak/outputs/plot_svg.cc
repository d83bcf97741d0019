#include "soak/outputs/plot_svg.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string_view>

#include "soak/outputs/output.h"
#include "soak/outputs/plot_heatmap.h"
#include "soak/outputs/xml.h"
#include "soak/rules/format.h"

namespace soak {
namespace {

// The plot's geometry, in SVG user units.
constexpr double kWidth = 960;
constexpr double kLeft = 80;
constexpr double kRight = 24;
constexpr double kTitleHeight = 64;
constexpr double kPanelHeight = 180;
constexpr double kPanelGap = 44;
// The top of an axis sits a little below its frame, so that a line at 100% busy stays apart from it.
constexpr double kHeadroom = 0.92;
constexpr double kLegendRowHeight = 18;
constexpr std::size_t kLegendColumns = 8;
constexpr std::string_view kFailColour = "#d62728";
constexpr std::array<std::string_view, 9> kColours = {"#1f77b4", "#2ca02c", "#9467bd", "#8c564b", "#17becf",
                                                      "#7f7f7f", "#bcbd22", "#e377c2", "#393b79"};

struct Panel {
  std::string_view name;   // data-panel
  std::string_view label;  // the axis's title
  std::function<std::optional<double>(const PlotPoint&)> value;
  double low = 0, step = 1;  // the axis: `steps` gridlines `step` apart from `low`
  int steps = 1;
  double High() const { return low + step * steps; }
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

// An axis from `low` (rounded down) past `high` in about four round steps.
void SetAxis(Panel& panel, double low, double high) {
  panel.step = RoundStep((high - low) / 4);
  panel.low = std::floor(low / panel.step) * panel.step;
  panel.steps = std::max(1, static_cast<int>(std::ceil((high - panel.low) / panel.step - 1e-9)));
}

struct Frame {
  double top = 0;
  double t_max = 1;
  double X(double t) const { return kLeft + std::clamp(t / t_max, 0.0, 1.0) * (kWidth - kLeft - kRight); }
};

std::string Coordinate(double value) { return FixedText(value, 1); }

double Y(const Panel& panel, const Frame& frame, double value) {
  const double share = std::clamp((value - panel.low) / (panel.High() - panel.low), 0.0, 1.0);
  return frame.top + kPanelHeight * (1 - kHeadroom * share);
}

std::string Points(const Panel& panel, const Frame& frame, const std::vector<PlotPoint>& points) {
  std::string text;
  for (const PlotPoint& point : points) {
    const std::optional<double> value = panel.value(point);
    if (!value || !std::isfinite(*value)) continue;
    if (!text.empty()) text += ' ';
    text += Coordinate(frame.X(point.t_s)) + "," + Coordinate(Y(panel, frame, *value));
  }
  return text;
}

std::string Text(double x, double y, std::string_view anchor, std::string_view content,
                 Attributes more = {}) {
  more.insert(more.begin(),
              {{"x", Coordinate(x)}, {"y", Coordinate(y)}, {"text-anchor", std::string(anchor)}});
  return Tag("text", more, ">") + XmlText(content) + "</text>\n";
}

std::string Line(double x1, double y1, double x2, double y2, Attributes more) {
  more.insert(
      more.begin(),
      {{"x1", Coordinate(x1)}, {"y1", Coordinate(y1)}, {"x2", Coordinate(x2)}, {"y2", Coordinate(y2)}});
  return Tag("line", more);
}

std::string PanelFrame(const Panel& panel, const Frame& frame) {
  const double bottom = frame.top + kPanelHeight;
  std::string svg = Tag("rect", {{"class", "frame"},
                                 {"x", Coordinate(kLeft)},
                                 {"y", Coordinate(frame.top)},
                                 {"width", Coordinate(kWidth - kLeft - kRight)},
                                 {"height", Coordinate(kPanelHeight)}});
  svg += Text(kLeft, frame.top - 8, "start", panel.label, {{"class", "label"}});
  for (int step = 0; step <= panel.steps; ++step) {
    const double value = panel.low + panel.step * step;
    const double y = Y(panel, frame, value);
    svg += Line(kLeft, y, kWidth - kRight, y, {{"class", "grid"}});
    svg += Text(kLeft - 6, y + 4, "end", AxisText(value));
  }
  // Seconds, minutes or hours, whichever keeps the labels short.
  const auto [unit, name] = frame.t_max > 7200  ? std::pair{3600.0, " h"}
                            : frame.t_max > 180 ? std::pair{60.0, " min"}
                                                : std::pair{1.0, " s"};
  for (int step = 0; step <= 4; ++step) {
    const double t = frame.t_max * step / 4;
    svg += Text(frame.X(t), bottom + 16, "middle", AxisText(t / unit) + name);
  }
  return svg;
}

}  // namespace

std::string PlotSvg(const SoakResult& result) {
  if (result.cpus.size() > kMaxLinePlotCpus) return HeatmapSvg(result);
  const RunInfo& info = result.info;
  const std::vector<CpuResult>& results = result.cpus;
  const auto failed = [&results](std::size_t i) { return results[i].verdict.state == Outcome::kFail; };
  const auto points_of = [&results](std::size_t i) -> const std::vector<PlotPoint>& {
    return results[i].series;
  };

  Frame frame;
  frame.t_max = std::max(1.0, info.ran_s);
  double rate_max = 0;
  std::optional<double> hot, cold;
  for (std::size_t i = 0; i < results.size(); ++i) {
    for (const PlotPoint& point : points_of(i)) {
      frame.t_max = std::max(frame.t_max, point.t_s);
      if (point.lowest_passes_per_s) rate_max = std::max(rate_max, *point.lowest_passes_per_s);
      if (point.temperature_c) {
        hot = std::max(hot.value_or(*point.temperature_c), *point.temperature_c);
        cold = std::min(cold.value_or(*point.temperature_c), *point.temperature_c);
      }
    }
  }
  // A point of a long soak covers many intervals: it is drawn at the lowest
  // of them, so that a stall that failed a window is seen below its line.
  std::vector<Panel> panels = {
      {"busy", "Busy % (net of steal; each point its lowest interval)",
       [](const PlotPoint& p) { return p.lowest_busy ? std::optional(*p.lowest_busy * 100) : std::nullopt; }},
      {"rate", "Work rate (passes/s; each point its lowest interval)",
       [](const PlotPoint& p) { return p.lowest_passes_per_s; }},
  };
  panels[0].step = 25;
  panels[0].steps = 4;  // busy is never above 100 %
  SetAxis(panels[1], 0, rate_max > 0 ? rate_max * 1.05 : 1);
  if (hot) {
    panels.push_back(
        {"temperature", "Hottest sensor (C)", [](const PlotPoint& p) { return p.temperature_c; }});
    SetAxis(panels.back(), *cold - 1, *hot + 1);
  }

  const std::size_t legend_entries = results.size();
  const std::size_t legend_rows = (legend_entries + kLegendColumns - 1) / kLegendColumns;
  const double legend_top =
      kTitleHeight + static_cast<double>(panels.size()) * (kPanelHeight + kPanelGap) + 8;
  const double height = legend_top + static_cast<double>(legend_rows) * kLegendRowHeight + 16;

  const bool pass = result.overall == Outcome::kPass;
  std::string svg = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    "\n" +
                    Tag("svg",
                        {{"xmlns", "http://www.w3.org/2000/svg"},
                         {"width", Coordinate(kWidth)},
                         {"height", Coordinate(height)},
                         {"viewBox", "0 0 " + Coordinate(kWidth) + " " + Coordinate(height)},
                         {"font-family", "sans-serif"},
                         {"font-size", "12"}},
                        ">\n");
  const std::string title = "heatspindle-soak on " + info.machine.host + ": " + OutcomeName(result.overall);
  svg += "<title>" + XmlText(title) + "</title>\n";
  svg +=
      "<style>.frame{fill:none;stroke:#888}.grid{stroke:#ddd}.series{fill:none;stroke-width:1.2}"
      ".fail{stroke-width:2}.label{font-weight:bold}</style>\n" +
      Tag("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "white"}});
  svg += Text(kLeft, 24, "start", title,
              {{"font-size", "18"}, {"fill", std::string(pass ? "#222222" : kFailColour)}});
  std::string arguments = info.program;
  for (const std::string& argument : info.mode_arguments) arguments += " " + argument;
  svg += Text(kLeft, 44, "start",
              arguments + "  -  ran " + FixedText(info.ran_s, 0) + " s" +
                  (info.stopped_by ? ", stopped by " + *info.stopped_by : std::string()) +
                  (info.load_ended ? ", the load ended (" + *info.load_ended + ")" : std::string()));

  for (std::size_t p = 0; p < panels.size(); ++p) {
    const Panel& panel = panels[p];
    frame.top = kTitleHeight + static_cast<double>(p) * (kPanelHeight + kPanelGap) + 16;
    svg += Tag("g", {{"class", "panel"}, {"data-panel", std::string(panel.name)}}, ">\n") +
           PanelFrame(panel, frame);
    // The baseline's span, shaded; on the busy panel the threshold's line.
    if (const auto& baseline = info.thresholds.baseline; baseline && !baseline->forever) {
      const double end = frame.X(static_cast<double>(baseline->milliseconds) / 1000);
      svg += Tag("rect", {{"class", "baseline"},
                          {"x", Coordinate(kLeft)},
                          {"y", Coordinate(frame.top)},
                          {"width", Coordinate(std::max(0.0, end - kLeft))},
                          {"height", Coordinate(kPanelHeight)},
                          {"fill", "#1f77b4"},
                          {"fill-opacity", "0.08"}});
    }
    if (panel.name == "busy") {
      const double y = Y(panel, frame, info.thresholds.min_busy * 100);
      svg +=
          Line(kLeft, y, kWidth - kRight, y,
               {{"class", "threshold"}, {"stroke", std::string(kFailColour)}, {"stroke-dasharray", "4 3"}});
    }
    std::size_t colour = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const bool failing = failed(i);
      const std::string stroke(failing ? kFailColour : kColours[colour++ % kColours.size()]);
      svg += Tag("polyline", {{"class", failing ? "series fail" : "series"},
                              {"data-cpu", std::to_string(results[i].summary.cpu)},
                              {"stroke", stroke},
                              {"points", Points(panel, frame, points_of(i))}});
      // Where a worker ended or was found unpinned: a mark down the panel.
      std::vector<double> marks;
      for (const WorkerEnd& end : results[i].summary.ended) marks.push_back(end.at_s);
      if (results[i].summary.unpinned) marks.push_back(results[i].summary.unpinned_at_s);
      for (const double at : marks) {
        const double x = frame.X(at);
        svg += Line(
            x, frame.top, x, frame.top + kPanelHeight,
            {{"class", "event"}, {"data-cpu", std::to_string(results[i].summary.cpu)}, {"stroke", stroke}});
      }
    }
    svg += "</g>\n";
  }

  svg += Tag("g", {{"class", "legend"}}, ">\n");
  std::size_t entry = 0, colour = 0;
  const auto place = [&](std::string_view stroke, const std::string& label, bool failing) {
    const double x =
        kLeft + static_cast<double>(entry % kLegendColumns) * ((kWidth - kLeft - kRight) / kLegendColumns);
    const std::size_t row = entry / kLegendColumns;
    const double y = legend_top + static_cast<double>(row) * kLegendRowHeight + 12;
    svg += Line(x, y - 4, x + 18, y - 4, {{"stroke", std::string(stroke)}, {"stroke-width", "3"}});
    svg += Text(x + 22, y, "start", label,
                failing ? Attributes{{"fill", std::string(kFailColour)}} : Attributes{});
    ++entry;
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    const bool failing = failed(i);
    const CpuPlace& where = results[i].place;
    place(failing ? kFailColour : kColours[colour++ % kColours.size()],
          "cpu " + std::to_string(where.os_cpu >= 0 ? where.os_cpu : results[i].summary.cpu) +
              (failing ? " FAIL" : ""),
          failing);
  }
  svg += "</g>\n</svg>\n";
  return svg;
}

std::string PlotNotRunSvg(const NotRun& not_run) {
  constexpr double kHeight = 96;
  std::string svg = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    "\n" +
                    Tag("svg",
                        {{"xmlns", "http://www.w3.org/2000/svg"},
                         {"width", Coordinate(kWidth)},
                         {"height", Coordinate(kHeight)},
                         {"viewBox", "0 0 " + Coordinate(kWidth) + " " + Coordinate(kHeight)},
                         {"font-family", "sans-serif"},
                         {"font-size", "12"},
                         {"data-status", std::to_string(not_run.status)}},
                        ">\n");
  const std::string title = "heatspindle-soak on " + not_run.info.machine.host + ": did not run";
  svg += "<title>" + XmlText(title) + "</title>\n" +
         Tag("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "white"}});
  svg += Text(kLeft, 24, "start", title, {{"font-size", "18"}, {"fill", std::string(kFailColour)}});
  svg += Text(kLeft, 48, "start", not_run.line);
  return svg + "</svg>\n";
}

std::unique_ptr<Output> MakePlotOutput(std::string_view option, const std::string& path) {
  return std::make_unique<WholeFile>(option, path, PlotSvg, PlotNotRunSvg);
}

}  // namespace soak
