#include "soak/outputs/live_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string_view>

#include "soak/outputs/cpu_grid.h"
#include "soak/rules/format.h"
#include "soak/rules/result.h"

namespace soak {
namespace {

// The bars' eight steps, lowest first.
constexpr std::array<std::string_view, 8> kBlocks = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
constexpr std::string_view kAsciiSteps = "_,:;=*%#";

// A line of the screen being written: characters counted, not bytes.
class Line {
 public:
  explicit Line(int width) : width_(width) {}
  int Length() const { return length_; }
  // Appends `text` (one column a character), cut at the screen's edge.
  void Add(std::string_view text) {
    for (const char c : text) {
      const bool starts = (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
      if (starts && length_ >= width_) return;
      if (starts) ++length_;
      text_ += c;
    }
  }
  void PadTo(int column) {
    while (length_ < std::min(column, width_)) Add(" ");
  }
  std::string Take() { return std::move(text_); }

 private:
  int width_;
  int length_ = 0;
  std::string text_;
};

struct Cell {
  std::int32_t os_cpu = 0;
  CellState state = CellState::kNotJudged;
  std::optional<double> busy;      // the last interval's, else the soak's so far
  std::optional<double> to_peers;  // the last interval's work rate / the median of its group's
};

CellState StateOf(const CpuVerdict& verdict) {
  switch (verdict.state) {
    case Outcome::kFail:
      return CellState::kFailing;
    case Outcome::kIncomplete:
      return CellState::kIncomplete;
    case Outcome::kPass:
      break;
  }
  const bool judged = std::ranges::any_of(
      verdict.rules, [](const RuleResult& rule) { return rule.status == RuleStatus::kPassed; });
  return judged ? CellState::kHeld : CellState::kNotJudged;
}

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<Cell> CellsOf(const SoakResult& result, const std::vector<IntervalFigures>& interval,
                          const std::vector<GridGroup>& groups) {
  std::map<std::int32_t, const IntervalFigures*> last;
  for (const IntervalFigures& row : interval) last[row.cpu] = &row;
  std::vector<Cell> cells(result.cpus.size());
  std::vector<std::optional<double>> rates(result.cpus.size());
  for (std::size_t i = 0; i < result.cpus.size(); ++i) {
    const CpuResult& cpu = result.cpus[i];
    Cell& cell = cells[i];
    cell.os_cpu = cpu.place.os_cpu >= 0 ? cpu.place.os_cpu : cpu.summary.cpu;
    cell.state = StateOf(cpu.verdict);
    cell.busy = cpu.summary.busy;
    if (const auto found = last.find(cpu.summary.cpu); found != last.end()) {
      if (found->second->busy) cell.busy = found->second->busy;
      rates[i] = found->second->passes_per_s;
    }
  }
  for (const GridGroup& group : groups) {
    std::vector<double> known;
    for (const GridCore& core : group.cores) {
      for (const std::size_t i : core) {
        if (rates[i]) known.push_back(*rates[i]);
      }
    }
    if (known.empty()) continue;
    const double median = Median(known);
    if (median <= 0) continue;
    for (const GridCore& core : group.cores) {
      for (const std::size_t i : core) {
        if (rates[i]) cells[i].to_peers = *rates[i] / median;
      }
    }
  }
  return cells;
}

// A share as one of the eight steps; a work rate against its peers from half
// of theirs (the lowest) up to theirs.
std::string_view Bar(std::optional<double> share, bool unicode) {
  if (!share) return " ";
  const auto step = static_cast<std::size_t>(std::clamp(std::floor(*share * 8), 0.0, 7.0));
  return unicode ? kBlocks[step] : kAsciiSteps.substr(step, 1);
}

std::optional<double> PeerShare(std::optional<double> to_peers) {
  if (!to_peers) return std::nullopt;
  return (*to_peers - 0.5) * 2;
}

int Digits(std::int32_t n) { return static_cast<int>(std::to_string(std::max(0, n)).size()); }

std::string RightAligned(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// How the grid is laid out at a width: cells with their numbers, or compact
// cells with the numbers as row and column labels.
struct Layout {
  bool compact = false;
  int digits = 1;
  int label_width = 0;               // compact: the row labels' column
  std::vector<std::size_t> per_row;  // cores a row, a group each
  int lines = 0;                     // the grid's lines, a label line a group included
};

int CellWidth(const Layout& layout) { return layout.compact ? 3 : layout.digits + 3; }
int CoreWidth(const Layout& layout, std::size_t widest) {
  const int n = static_cast<int>(widest);
  return CellWidth(layout) * n + (layout.compact ? 0 : n - 1);
}
int CoreGap(const Layout& layout) { return layout.compact ? 1 : 2; }

// The row label of a compact row: its first core's OS numbers.
std::string RowLabel(const GridCore& core, const std::vector<Cell>& cells) {
  std::string label;
  for (std::size_t i = 0; i < core.size(); ++i)
    label += (i > 0 ? "/" : "") + std::to_string(cells[core[i]].os_cpu);
  return label;
}

Layout LayOut(const std::vector<GridGroup>& groups, const std::vector<Cell>& cells, int columns,
              bool compact) {
  Layout layout;
  layout.compact = compact;
  for (const Cell& cell : cells) layout.digits = std::max(layout.digits, Digits(cell.os_cpu));
  if (compact) {
    // The widest label a row may start with: any core may.
    for (const GridGroup& group : groups) {
      for (const GridCore& core : group.cores)
        layout.label_width = std::max(layout.label_width, static_cast<int>(RowLabel(core, cells).size()));
    }
  }
  const int room = columns - (compact ? layout.label_width + 1 : 0);
  for (const GridGroup& group : groups) {
    const int core = CoreWidth(layout, group.widest);
    const int gap = CoreGap(layout);
    const std::size_t per_row = static_cast<std::size_t>(std::max(1, (room + gap) / (core + gap)));
    layout.per_row.push_back(per_row);
    layout.lines += 1 + static_cast<int>((group.cores.size() + per_row - 1) / per_row);
  }
  return layout;
}

bool Fits(const Layout& layout, const std::vector<GridGroup>& groups, int columns) {
  if (layout.compact && layout.label_width + 1 >= columns) return false;
  for (const GridGroup& group : groups) {
    const int used = (layout.compact ? layout.label_width + 1 : 0) + CoreWidth(layout, group.widest);
    if (used > columns) return false;
  }
  return true;
}

// The grid's lines from `top`, its marks added to `screen`.
void DrawGrid(const std::vector<GridGroup>& groups, const std::vector<Cell>& cells, const Layout& layout,
              const ViewSettings& settings, int top, Screen& screen) {
  int row = top;
  const int gap = CoreGap(layout);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const GridGroup& group = groups[g];
    const std::size_t per_row = layout.per_row[g];
    const int core_width = CoreWidth(layout, group.widest);
    const int first_column = layout.compact ? layout.label_width + 1 : 0;
    // The group's label; in compact cells, then each column's offset from
    // its row's first processor, where every row numbers its cores alike.
    Line label(settings.columns);
    label.Add(group.Label() + ":");
    if (layout.compact && !group.cores.empty()) {
      std::vector<std::int32_t> offsets;
      const std::int32_t base = cells[group.cores.front().front()].os_cpu;
      for (std::size_t k = 0; k < std::min(per_row, group.cores.size()); ++k)
        offsets.push_back(cells[group.cores[k].front()].os_cpu - base);
      bool regular = true;
      for (std::size_t start = 0; start < group.cores.size(); start += per_row) {
        const std::int32_t row_base = cells[group.cores[start].front()].os_cpu;
        for (std::size_t k = 0; k < per_row && start + k < group.cores.size(); ++k) {
          if (cells[group.cores[start + k].front()].os_cpu - row_base != offsets[k]) regular = false;
        }
      }
      if (regular) {
        for (std::size_t k = 0; k < offsets.size(); ++k) {
          const int column = first_column + static_cast<int>(k) * (core_width + gap);
          if (column < label.Length() + 1) continue;
          label.PadTo(column);
          label.Add("+" + std::to_string(offsets[k]));
        }
      }
    }
    screen.lines[static_cast<std::size_t>(row++)] = label.Take();
    for (std::size_t start = 0; start < group.cores.size(); start += per_row) {
      Line line(settings.columns);
      if (layout.compact) {
        line.Add(RowLabel(group.cores[start], cells));
        line.PadTo(first_column);
      }
      for (std::size_t k = 0; k < per_row && start + k < group.cores.size(); ++k) {
        if (k > 0) line.Add(std::string(static_cast<std::size_t>(gap), ' '));
        const GridCore& core = group.cores[start + k];
        for (std::size_t t = 0; t < core.size(); ++t) {
          const Cell& cell = cells[core[t]];
          if (!layout.compact) {
            if (t > 0) line.Add(" ");
            line.Add(RightAligned(std::to_string(cell.os_cpu), static_cast<std::size_t>(layout.digits)));
          }
          screen.marks.push_back({.row = row, .column = line.Length(), .state = cell.state});
          line.Add(std::string(1, StateGlyph(cell.state)));
          line.Add(Bar(cell.busy, settings.unicode));
          line.Add(Bar(PeerShare(cell.to_peers), settings.unicode));
        }
        // A core of fewer threads than the group's widest keeps the columns.
        line.PadTo(line.Length() + CellWidth(layout) * static_cast<int>(group.widest - core.size()));
      }
      screen.lines[static_cast<std::size_t>(row++)] = line.Take();
    }
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view between) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : std::string(between)) + part;
  return text;
}

std::vector<std::string> HeaderLines(const LiveFrame& frame) {
  const Progress& progress = frame.progress;
  std::string time = WholeSeconds(progress.elapsed_ms);
  if (progress.duration.forever) {
    time += " so far, until stopped";
  } else {
    time += " of " + WholeSeconds(progress.duration.milliseconds) + ", " +
            WholeSeconds(std::max<std::int64_t>(0, progress.duration.milliseconds - progress.elapsed_ms)) +
            " left";
  }
  std::string mode;
  std::string verdict = "nothing read yet";
  std::string rules;
  std::string thresholds;
  if (frame.result) {
    const SoakResult& result = *frame.result;
    mode = Join(result.info.mode_arguments, " ");
    verdict = progress.judged ? OutcomeName(result.overall) + " so far, " + std::to_string(progress.holding) +
                                    " of " + std::to_string(progress.total) + " holding"
                              : "not judged before the first interval";
    // Each rule over every processor: how many failed it ("2 X"), or none
    // judged yet ("-").
    std::vector<std::string> states;
    if (!result.cpus.empty()) {
      for (std::size_t r = 0; r < result.cpus.front().verdict.rules.size(); ++r) {
        std::size_t failed = 0, passed = 0;
        for (const CpuResult& cpu : result.cpus) {
          if (r >= cpu.verdict.rules.size()) continue;
          failed += cpu.verdict.rules[r].status == RuleStatus::kFailed ? 1 : 0;
          passed += cpu.verdict.rules[r].status == RuleStatus::kPassed ? 1 : 0;
        }
        const std::string& name = result.cpus.front().verdict.rules[r].rule;
        states.push_back(name + (failed > 0   ? " " + std::to_string(failed) + " X"
                                 : passed > 0 ? " ok"
                                              : " -"));
      }
    }
    rules = "Rules: " + Join(states, ", ");
    const Thresholds& t = result.info.thresholds;
    thresholds = "Limits: busy>=" + ThresholdText(t.min_busy) + "/" +
                 SecondsText(static_cast<double>(WindowOf(t).milliseconds) / 1000) +
                 ", drop<=" + ThresholdText(t.max_rate_drop) + ", peer gap<=" + ThresholdText(t.max_peer_gap);
  }
  if (progress.hottest_c) {
    thresholds += "  Hottest " + FixedText(*progress.hottest_c, 0) + " C";
    if (progress.hottest_from) thresholds += " (" + *progress.hottest_from + ")";
  }
  std::vector<std::string> lines = {"Soak: " + (mode.empty() ? "" : mode + " | ") + time + " | " + verdict,
                                    rules, thresholds};
  // Wrong results and machine checks, once there is one: they fail a
  // processor whatever its busy share says.
  if (!frame.result) return lines;
  const SoakResult& result = *frame.result;
  std::uint64_t wrong = 0;
  std::size_t wrong_cpus = 0, core_checks = 0;
  for (const CpuResult& cpu : result.cpus) {
    const std::uint64_t mismatches = cpu.summary.checks ? cpu.summary.checks->mismatches : 0;
    wrong += mismatches;
    wrong_cpus += mismatches > 0 ? 1 : 0;
    core_checks += cpu.verdict.machine_checks;
  }
  const std::size_t node_checks = NodeMachineCheckLines(result).size();
  if (wrong > 0 || core_checks > 0 || node_checks > 0) {
    lines.push_back("Wrong results: " + std::to_string(wrong) + " on " + std::to_string(wrong_cpus) +
                    " CPUs  Machine checks: " + std::to_string(core_checks) + " of cores, " +
                    std::to_string(node_checks) + " of the node");
  }
  return lines;
}

template <typename T, typename Format>
std::string OrDash(const std::optional<T>& value, Format format) {
  return value ? format(*value) : std::string("-");
}

int StateRank(CellState state) {
  switch (state) {
    case CellState::kFailing:
      return 0;
    case CellState::kIncomplete:
      return 1;
    case CellState::kNotJudged:
      return 2;
    case CellState::kHeld:
      break;
  }
  return 3;
}

// The list: a title, then a row a processor (its figures as the final
// table gives them, its reasons), as many as `room` lines hold.
std::vector<std::string> ListLines(const SoakResult& result, const std::vector<Cell>& cells,
                                   const ViewSettings& settings, int room) {
  std::vector<std::size_t> order(cells.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (settings.order == ListOrder::kByCpu) {
    std::ranges::sort(order, {}, [&](std::size_t i) { return cells[i].os_cpu; });
  } else {
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      const Cell& x = cells[a];
      const Cell& y = cells[b];
      const auto key = [](const Cell& c) {
        return std::tuple(StateRank(c.state), c.to_peers.value_or(2.0), c.busy.value_or(2.0), c.os_cpu);
      };
      return key(x) < key(y);
    });
  }
  std::vector<std::vector<std::string>> rows = {
      {"CPU", "Busy %", "Low win %", "Passes/s p50", "Peer gap %", "Verdict", "Why"}};
  const std::size_t shown = static_cast<std::size_t>(std::max(0, room - 2));
  for (std::size_t n = 0; n < std::min(shown, order.size()); ++n) {
    const std::size_t i = order[n];
    const CpuResult& cpu = result.cpus[i];
    const CpuSummary& s = cpu.summary;
    const std::optional<double> low =
        s.lowest_busy_window ? std::optional(s.lowest_busy_window->value) : std::nullopt;
    std::string why = Join(cpu.verdict.Reasons(), "; ");
    if (why.empty() && cells[i].state != CellState::kHeld) why = Join(cpu.verdict.NotJudged(), "; ");
    rows.push_back({std::to_string(cells[i].os_cpu), OrDash(s.busy, PercentText), OrDash(low, PercentText),
                    s.rate ? SiText(s.rate->p50) : "-", OrDash(cpu.verdict.peer.gap, PercentText),
                    cells[i].state == CellState::kNotJudged ? "-" : OutcomeName(cpu.verdict.state),
                    why.empty() ? "-" : why});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::vector<std::string> lines = {settings.order == ListOrder::kByCpu ? "CPUs by number (s: worst first):"
                                                                        : "Worst CPUs first (s: by number):"};
  // A reason longer than the screen goes on below its row, indented.
  const auto width = static_cast<std::size_t>(std::max(settings.columns, 20));
  constexpr std::size_t kIndent = 5;
  constexpr std::size_t kWrapped = 2;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += c > 0 ? "  " : "";
      line += c + 1 == row.size() ? row[c] : RightAligned(row[c], widths[c]);
    }
    std::size_t cut = std::min(line.size(), width);
    lines.push_back(line.substr(0, cut));
    for (std::size_t below = 0; cut < line.size(); ++below) {
      const std::size_t take = std::min(line.size() - cut, width - kIndent);
      std::string rest = std::string(kIndent, ' ') + line.substr(cut, take);
      cut += take;
      // At most kWrapped lines below a row: the rest of it is the final table's.
      if (below + 1 == kWrapped && cut < line.size()) {
        rest.replace(rest.size() - 3, 3, "...");
        lines.push_back(rest);
        break;
      }
      lines.push_back(rest);
    }
  }
  return lines;
}

const std::vector<std::string>& KeyLines() {
  static const std::vector<std::string> lines = {
      "Keys:",
      "  q, Ctrl+C  stop the soak, as SIGINT does (its verdict and status alike)",
      "  s          sort the list worst first or by CPU number",
      "  ?          show or hide these keys",
      "Cells: CPU number (or row and column labels), state, busy bar, rate bar",
      "  o held   X failing   . not yet judged   ? incomplete",
      "Rules: how many CPUs failed each (2 X), ok, or - not judged yet",
      "  busy: the last interval's share; rate: against its group's median, from half of it up",
  };
  return lines;
}

}  // namespace

char StateGlyph(CellState state) {
  switch (state) {
    case CellState::kHeld:
      return 'o';
    case CellState::kFailing:
      return 'X';
    case CellState::kNotJudged:
      return '.';
    case CellState::kIncomplete:
      break;
  }
  return '?';
}

Screen DrawView(const LiveFrame& frame, const ViewSettings& settings) {
  Screen screen;
  const int rows = std::max(0, settings.rows);
  screen.lines.assign(static_cast<std::size_t>(rows), std::string());
  int next = 0;
  const auto put = [&](const std::string& text) {
    if (next >= rows) return;
    Line line(settings.columns);
    line.Add(text);
    screen.lines[static_cast<std::size_t>(next++)] = line.Take();
  };
  for (const std::string& line : HeaderLines(frame)) put(line);
  // The last line: the glyphs and the keys.
  const int bottom = rows - 1;
  const std::string keys = "o held  X failing  . not judged  ? incomplete   q stop  s sort  ? keys";
  if (!frame.result) {
    if (bottom >= next)
      screen.lines[static_cast<std::size_t>(bottom)] =
          keys.substr(0, static_cast<std::size_t>(std::max(0, settings.columns)));
    return screen;
  }
  const SoakResult& result = *frame.result;
  std::vector<CpuPlace> places;
  for (const CpuResult& cpu : result.cpus) places.push_back(cpu.place);
  const std::vector<GridGroup> groups = GroupCpus(places);
  const std::vector<Cell> cells = CellsOf(result, frame.interval, groups);

  // The grid in cells with their numbers where it leaves the list a title
  // and a row or more, else in compact cells; else one line says so.
  constexpr int kListAtLeast = 3;
  const int room = bottom - next;
  std::optional<Layout> chosen;
  for (const bool compact : {false, true}) {
    const Layout layout = LayOut(groups, cells, settings.columns, compact);
    if (Fits(layout, groups, settings.columns) && layout.lines + kListAtLeast <= room) {
      chosen = layout;
      break;
    }
  }
  if (chosen) {
    DrawGrid(groups, cells, *chosen, settings, next, screen);
    next += chosen->lines;
  } else {
    const Layout compact = LayOut(groups, cells, settings.columns, true);
    put("The terminal is too small for the grid of " + std::to_string(cells.size()) + " CPUs: it needs " +
        std::to_string(compact.lines + kListAtLeast + static_cast<int>(HeaderLines(frame).size()) + 1) +
        " lines at this width");
  }
  const std::vector<std::string> below =
      settings.keys_shown ? KeyLines() : ListLines(result, cells, settings, bottom - next);
  for (const std::string& line : below) {
    if (next >= bottom) break;
    put(line);
  }
  if (bottom >= 0 && bottom >= next) {
    Line line(settings.columns);
    line.Add(keys);
    screen.lines[static_cast<std::size_t>(bottom)] = line.Take();
  }
  return screen;
}

std::string ScreenText(const Screen& screen) {
  std::string text;
  for (std::string line : screen.lines) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

}  // namespace soak
