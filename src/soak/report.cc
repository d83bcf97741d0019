#include "soak/report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "soak/compare.h"
#include "soak/number_text.h"

namespace soak {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMessageLimit = 4096;

std::string PercentText(double share) { return FixedText(share * 100, 1); }

// The threshold as a person set it: "90%", "12.5%".
std::string ThresholdText(double share) {
  std::string text = FixedText(share * 100, 1);
  // 0.9 becomes \"90.0\" and then \"90%\", while 0.125 keeps its decimal as \"12.5%\".
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + "%";
}

// Three significant digits and an SI prefix: "0", "950", "12.3k", "1.23M".
std::string SiText(double value) {
  if (value == 0) return "0";
  static constexpr std::array<std::string_view, 7> kPrefixes = {"", "k", "M", "G", "T", "P", "E"};
  std::size_t prefix = 0;
  double scaled = value;
  // The limit is 999.5, not 1000, because 999.7 would round to \"1000\"; scaled once more it reads
  // \"1.00k\". The second test stops at the last prefix, so larger values just grow more digits.
  while (std::fabs(scaled) >= 999.5 && prefix + 1 < kPrefixes.size()) {
    scaled /= 1000;
    ++prefix;
  }
  const double size = std::fabs(scaled);
  // The limits sit where rounding would add a digit: 9.996 with two decimals would read \"10.00\",
  // so it gets one and reads \"10.0\".
  const int decimals = size >= 99.95 ? 0 : size >= 9.995 ? 1 : 2;
  return FixedText(scaled, decimals) + std::string(kPrefixes[prefix]);
}

// "2.5 s", "45 s", "10 min", "2 h 5 min", "3 d 4 h": the two largest units.
std::string SecondsText(double seconds) {
  // From 59.95 up, one decimal would round to \"60.0\"; such values go on to the units below,
  // where 59.95 rounds to 60 and reads \"1 min\".
  if (seconds < 59.95) {
    const std::string text = FixedText(seconds, 1);
    return (text.ends_with(".0") ? text.substr(0, text.size() - 2) : text) + " s";
  }
  static constexpr std::array<std::pair<long long, std::string_view>, 4> kUnits = {
      {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}}};
  long long left = std::llround(seconds);
  std::string text;
  int shown = 0;
  for (const auto& [size, name] : kUnits) {
    const long long count = left / size;
    left %= size;
    // Skips zero units before the first one that counts, so 300 s starts at minutes.
    if (count == 0 && shown == 0) continue;
    if (shown == 2) break;
    // A zero unit after the first still uses up the second place: 3 days and 5 minutes read \"3
    // d\", not \"3 d 5 min\". What lies below the second unit is cut off, not rounded.
    ++shown;
    if (count == 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(count) + " " + std::string(name);
  }
  return text;
}

std::string CpusText(std::size_t count) { return count == 1 ? "CPU" : "CPUs"; }

std::size_t CountOf(const SoakResult& result, Outcome state) {
  return static_cast<std::size_t>(std::ranges::count_if(
      result.cpus, [state](const CpuResult& cpu) { return cpu.verdict.state == state; }));
}

std::string NotJudgedText(const SoakResult& result) {
  if (result.not_judged.empty()) return {};
  std::string names;
  for (const std::string& rule : result.not_judged) names += (names.empty() ? "" : ", ") + rule;
  const std::size_t count = result.not_judged.size();
  return "; " + std::to_string(count) + (count == 1 ? " rule" : " rules") + " not judged (" + names + ")";
}

std::string PlannedText(const RunInfo& info) {
  return info.planned.forever ? std::string()
                              : " of " + SecondsText(static_cast<double>(info.planned.milliseconds) / 1000);
}

// Why the soak ended before its time, if it did: "stopped early by SIGINT after 5 s of 30 s".
std::optional<std::string> CutShort(const RunInfo& info) {
  const std::string ran = SecondsText(info.ran_s) + PlannedText(info);
  if (info.load_ended) return "the load ended (" + *info.load_ended + ") after " + ran;
  if (info.stopped_by && !info.planned.forever)
    return "stopped early by " + *info.stopped_by + " after " + ran;
  return std::nullopt;
}

std::string HeaderLine(const RunInfo& info) {
  const std::string planned =
      info.planned.forever ? "until stopped"
                           : "of " + SecondsText(static_cast<double>(info.planned.milliseconds) / 1000);
  std::string baseline = "the default baseline";
  if (info.thresholds.baseline && !info.thresholds.baseline->forever) {
    baseline = "the first " + SecondsText(static_cast<double>(info.thresholds.baseline->milliseconds) / 1000);
  }
  const double window_s = static_cast<double>(WindowOf(info.thresholds).milliseconds) / 1000;
  return "Host: " + info.machine.host + "   Ran: " + SecondsText(info.ran_s) + " " + planned + " (every " +
         (info.interval_ms < 1000 ? std::to_string(info.interval_ms) + " ms"
                                  : SecondsText(static_cast<double>(info.interval_ms) / 1000)) +
         ")   Thresholds: busy >= " + ThresholdText(info.thresholds.min_busy) + " in every " +
         SecondsText(window_s) + ", passes/s down <= " + ThresholdText(info.thresholds.max_rate_drop) +
         " from " + baseline + ", <= " + ThresholdText(info.thresholds.max_peer_gap) + " below peers";
}

template <typename T, typename Format>
std::string OrDash(const std::optional<T>& value, Format format) {
  return value ? format(*value) : std::string("-");
}

// The rows of the table, the header first; a cell is right-aligned but for
// the last column.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  // First pass: each column becomes as wide as its longest cell. Widths are in bytes, which match
  // columns here because the cells SummaryText makes are plain ASCII.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      const std::string pad(widths[i] - row[i].size(), ' ');
      // The last cell gets no padding, so no line ends in blanks.
      line += i + 1 == row.size() ? row[i] : pad + row[i];
    }
    text += line + "\n";
  }
  return text;
}

template <typename T>
Json Nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// "2026-12-21T00:06:10Z" for seconds since 1970 (the civil calendar from a day count).
std::string IsoUtc(double since_1970) {
  // Rounds down, not toward zero, so that a time before 1970 falls in the second that contains it.
  const auto seconds = static_cast<long long>(std::floor(since_1970));
  long long days = seconds / 86400;
  long long in_day = seconds % 86400;
  // Division truncates toward zero, so -1 s gives day 0 and -1 within the day; this turns it into
  // day -1 at 23:59:59.
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  // Counts days from 1 March of year 0 instead of 1 January 1970. With years that start in March
  // the leap day comes last, so it does not shift the months before it.
  days += 719468;
  // The calendar repeats every 400 years, which are 146097 days. The subtraction makes the
  // division round down for negative days, so day_of_era stays within 0 to 146096.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long day_of_era = days - era * 146097;
  const long long year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Month 0 is March. For 21 December day_of_year is 295: (5 * 295 + 2) / 153 = 9, the day is 295
  // - 275 + 1 = 21, and the month is 9 + 3 = 12.
  const long long month_index = (5 * day_of_year + 2) / 153;
  const long long day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const long long month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February close the year that began the March before, so the calendar year is one
  // higher.
  const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  const auto two = [](long long value) { return (value < 10 ? "0" : "") + std::to_string(value); };
  return std::to_string(year) + "-" + two(month) + "-" + two(day) + "T" + two(in_day / 3600) + ":" +
         two(in_day / 60 % 60) + ":" + two(in_day % 60) + "Z";
}

// The reason says why a source gave nothing, so its absence means that the source was available.
Json Source(const std::optional<std::string>& reason) {
  return Json{{"available", !reason.has_value()}, {"reason", Nullable(reason)}};
}

Json WindowJson(const std::optional<LowWindow>& window, const char* figure) {
  if (!window) return nullptr;
  return {{"start_s", window->start_s},
          {"length_s", window->length_s},
          {figure, window->value},
          {"steal", Nullable(window->steal)}};
}

Json RulesJson(const CpuVerdict& verdict) {
  Json rules = Json::object();
  for (const RuleResult& rule : verdict.rules) {
    Json& entry = rules[rule.rule];
    if (entry.is_null()) entry = {{"status", RuleStatusName(rule.status)}, {"reasons", Json::array()}};
    if (rule.status == RuleStatus::kFailed) entry["status"] = RuleStatusName(rule.status);
    if (!rule.detail.empty()) entry["reasons"].push_back(rule.detail);
  }
  return rules;
}

Json CpuJson(const CpuResult& result) {
  const CpuSummary& summary = result.summary;
  const CpuPlace& place = result.place;
  Json ended = Json::array();
  for (const WorkerEnd& end : summary.ended)
    ended.push_back({{"worker", end.id}, {"at_s", end.at_s}, {"how", end.how}});
  Json rate = nullptr;
  if (summary.rate) rate = {{"p5", summary.rate->p5}, {"p50", summary.rate->p50}, {"p95", summary.rate->p95}};
  Json unpinned = nullptr;
  if (summary.unpinned) unpinned = {{"allowed", *summary.unpinned}, {"at_s", summary.unpinned_at_s}};
  const PeerFigures& peer = result.verdict.peer;
  Json per_mhz = nullptr;
  if (summary.later_rate && summary.mean_mhz && *summary.mean_mhz > 0)
    per_mhz = *summary.later_rate / *summary.mean_mhz;
  return {{"cpu", summary.cpu},
          {"os_cpu", place.os_cpu >= 0 ? Json(place.os_cpu) : Json(nullptr)},
          {"os_group", Nullable(place.group)},
          {"os_name", place.os_name.empty() ? Json(nullptr) : Json(place.os_name)},
          {"package", Nullable(place.package)},
          {"core", Nullable(place.core)},
          {"siblings", place.siblings},
          {"core_type", Nullable(place.core_type)},
          {"workers", summary.workers},
          {"watched_s", summary.watched_s},
          {"busy", Nullable(summary.busy)},
          {"lowest_busy_window", WindowJson(summary.lowest_busy_window, "busy")},
          {"steal", Nullable(summary.steal)},
          {"iowait", Nullable(summary.iowait)},
          {"passes_per_s", rate},
          {"baseline_passes_per_s", Nullable(summary.baseline_rate)},
          {"later_passes_per_s", Nullable(summary.later_rate)},
          {"lowest_rate_window", WindowJson(summary.lowest_rate_window, "passes_per_s")},
          {"peer",
           {{"group", peer.group},
            {"peers", peer.peers},
            {"median_passes_per_s", Nullable(peer.median)},
            {"package_median_passes_per_s", Nullable(peer.package_median)},
            {"gap", Nullable(peer.gap)}}},
          {"mean_mhz", Nullable(summary.mean_mhz)},
          {"passes_per_s_per_mhz", per_mhz},
          {"hottest_c", Nullable(summary.hottest_c)},
          {"hottest_from", Nullable(summary.hottest_from)},
          {"lowest_mhz", Nullable(summary.lowest_mhz)},
          {"throttle_events", Nullable(summary.throttle_events)},
          {"migrations", Nullable(summary.migrations)},
          {"ended", ended},
          {"unpinned", unpinned},
          {"verdict", OutcomeName(result.verdict.state)},
          {"reasons", result.verdict.Reasons()},
          {"rules", RulesJson(result.verdict)}};
}

// At most `limit` bytes of `text`, cut before a UTF-8 sequence.
std::string Cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte dropped. While it is a continuation byte (10xxxxxx), the cut would
  // split a character, so it moves back: for \"aé\", bytes 61 C3 A9, a limit of 2 moves to 1 and
  // leaves \"a\".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return std::string(text.substr(0, end));
}

// The lines naming each failing processor's reasons.
std::vector<std::string> ReasonLines(const SoakResult& result) {
  std::vector<std::string> lines;
  for (const CpuResult& cpu : result.cpus) {
    for (const std::string& reason : cpu.verdict.Reasons())
      lines.push_back(CpuName(cpu.summary.cpu, cpu.place) + ": " + reason);
  }
  return lines;
}

// The rules not judged: one line for a rule not judged alike on every
// processor, else one per processor.
std::vector<std::string> NotJudgedLines(const SoakResult& result) {
  std::vector<std::string> lines;
  for (const std::string& rule : result.not_judged) {
    std::vector<std::pair<const CpuResult*, std::string>> where;
    for (const CpuResult& cpu : result.cpus) {
      for (const RuleResult& judged : cpu.verdict.rules) {
        if (judged.rule == rule && judged.status == RuleStatus::kNotJudged)
          where.emplace_back(&cpu, judged.detail);
      }
    }
    const bool alike =
        where.size() == result.cpus.size() &&
        std::ranges::all_of(where, [&](const auto& entry) { return entry.second == where[0].second; });
    if (alike && result.cpus.size() > 1) {
      lines.push_back("Not judged on any CPU: " + rule + ": " + where[0].second);
      continue;
    }
    for (const auto& [cpu, why] : where)
      lines.push_back("Not judged on " + CpuName(cpu->summary.cpu, cpu->place) + ": " + rule + ": " + why);
  }
  return lines;
}

}  // namespace

SoakResult MakeResult(RunInfo info, const std::vector<CpuSummary>& summaries,
                      const std::vector<CpuPlace>& places, const SoakEnd& end) {
  const SoakVerdict verdict = JudgeSoak(summaries, places, info.thresholds, end);
  SoakResult result;
  result.info = std::move(info);
  for (std::size_t i = 0; i < summaries.size(); ++i)
    result.cpus.push_back({summaries[i], i < places.size() ? places[i] : CpuPlace{}, verdict.cpus[i]});
  result.overall = verdict.overall;
  result.not_judged = verdict.not_judged;
  return result;
}

std::string VerdictLine(const SoakResult& result) {
  const RunInfo& info = result.info;
  const std::size_t total = result.cpus.size();
  const std::string ran = SecondsText(info.ran_s);
  const std::string of_total = " of " + std::to_string(total) + " " + CpusText(total);
  const std::optional<std::string> cut = CutShort(info);
  switch (result.overall) {
    case Outcome::kPass: {
      std::string line = "Verdict: PASS - " + std::to_string(total) + of_total + " held for " + ran;
      if (info.planned.forever && info.stopped_by) line += " until stopped by " + *info.stopped_by;
      return line + NotJudgedText(result);
    }
    case Outcome::kIncomplete:
      return "Verdict: INCOMPLETE - " + cut.value_or("cut short after " + ran) + "; " +
             std::to_string(CountOf(result, Outcome::kIncomplete)) + of_total + " held until then" +
             NotJudgedText(result);
    case Outcome::kFail:
      break;
  }
  std::vector<std::string> why;
  if (cut) why.push_back(*cut);
  if (total == 0) why.emplace_back("no CPU was judged");
  if (const std::size_t failing = CountOf(result, Outcome::kFail); failing > 0)
    why.push_back(std::to_string(failing) + of_total + " fell short");
  std::string line = "Verdict: FAIL - ";
  for (std::size_t i = 0; i < why.size(); ++i) line += (i > 0 ? "; " : "") + why[i];
  return line;
}

std::string SummaryText(const SoakResult& result) {
  const RunInfo& info = result.info;
  std::vector<std::vector<std::string>> rows = {{"CPU", "Index", "Workers", "Busy %", "Low win %", "Steal %",
                                                 "Passes/s p5", "p50", "p95", "Peer gap %", "Hottest C",
                                                 "Lowest MHz", "Throttle", "Verdict", "Not judged"}};
  for (const CpuResult& cpu : result.cpus) {
    const CpuSummary& s = cpu.summary;
    const auto rate = [&](double Quantiles::*field) {
      return s.rate ? SiText((*s.rate).*field) : std::string("-");
    };
    std::string not_judged;
    for (const RuleResult& rule : cpu.verdict.rules) {
      if (rule.status == RuleStatus::kNotJudged) not_judged += (not_judged.empty() ? "" : ",") + rule.rule;
    }
    const std::optional<double> low =
        s.lowest_busy_window ? std::optional(s.lowest_busy_window->value) : std::nullopt;
    rows.push_back({cpu.place.os_cpu >= 0 ? std::to_string(cpu.place.os_cpu) : std::to_string(s.cpu),
                    std::to_string(s.cpu), std::to_string(s.workers), OrDash(s.busy, PercentText),
                    OrDash(low, PercentText), OrDash(s.steal, PercentText), rate(&Quantiles::p5),
                    rate(&Quantiles::p50), rate(&Quantiles::p95), OrDash(cpu.verdict.peer.gap, PercentText),
                    OrDash(s.hottest_c, [](double c) { return FixedText(c, 1); }),
                    OrDash(s.lowest_mhz, [](double mhz) { return FixedText(mhz, 0); }),
                    OrDash(s.throttle_events, [](std::uint64_t n) { return std::to_string(n); }),
                    OutcomeName(cpu.verdict.state), not_judged.empty() ? "-" : not_judged});
  }
  std::string text = HeaderLine(info) + "\n\n" + Table(rows);

  std::string below;
  for (const std::string& line : ReasonLines(result)) below += line + "\n";
  for (const std::string& line : NotJudgedLines(result)) below += line + "\n";
  for (const std::string& note : info.notes) below += "Not loaded: " + note + "\n";
  // The throttle count's absence is told by its rule, as not judged.
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4> sources = {
      {{"steal", &info.times_reasons.steal},
       {"iowait", &info.times_reasons.iowait},
       {"temperature", &info.temperature_reason},
       {"frequency", &info.frequency_reason}}};
  for (const auto& [name, reason] : sources) {
    if (*reason) below += "No " + std::string(name) + ": " + **reason + "\n";
  }
  if (!below.empty()) text += "\n" + below;
  return text + "\n" + VerdictLine(result) + "\n";
}

std::string ReportJson(const SoakResult& result) {
  const RunInfo& info = result.info;
  const Thresholds& thresholds = info.thresholds;
  Json baseline = nullptr;
  if (thresholds.baseline && !thresholds.baseline->forever) {
    baseline = static_cast<double>(thresholds.baseline->milliseconds) / 1000;
  }
  Json planned = nullptr;
  if (!info.planned.forever) planned = static_cast<double>(info.planned.milliseconds) / 1000;
  Json cpus = Json::array();
  for (const CpuResult& cpu : result.cpus) cpus.push_back(CpuJson(cpu));
  const Json report = {
      {"schema", "heatspindle-soak-report"},
      {"schema_version", kReportSchemaVersion},
      {"verdict", OutcomeName(result.overall)},
      {"verdict_line", VerdictLine(result)},
      {"not_judged", result.not_judged},
      {"host", info.machine.host},
      {"machine",
       {{"cpu_model", info.machine.cpu_model},
        {"os", info.machine.os},
        {"arch", info.machine.arch},
        {"online_processors", info.machine.online_processors}}},
      {"soak_version", info.soak_version},
      {"program", info.program},
      {"arguments", info.mode_arguments},
      {"started_at", IsoUtc(info.started_at)},
      {"planned_duration_s", planned},
      {"ran_s", info.ran_s},
      {"stopped", info.stopped_by.has_value()},
      {"stopped_by", Nullable(info.stopped_by)},
      {"load_ended", Nullable(info.load_ended)},
      {"thresholds",
       {{"min_busy", thresholds.min_busy},
        {"max_rate_drop", thresholds.max_rate_drop},
        {"max_peer_gap", thresholds.max_peer_gap},
        {"baseline_s", baseline},
        {"window_s", static_cast<double>(WindowOf(thresholds).milliseconds) / 1000},
        {"interval_s", static_cast<double>(info.interval_ms) / 1000}}},
      {"sources",
       {{"iowait", Source(info.times_reasons.iowait)},
        {"steal", Source(info.times_reasons.steal)},
        {"temperature", Source(info.temperature_reason)},
        {"frequency", Source(info.frequency_reason)},
        {"throttle", Source(info.throttle_reason)},
        {"migrations", Source(info.migrations_reason)}}},
      {"notes", info.notes},
      {"cpus", cpus},
  };
  // Bytes that are not UTF-8 (an argument, a sensor's label) become U+FFFD rather than an exception.
  return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string ShortMessage(const SoakResult& result) {
  // Room kept for the line that counts what did not fit.
  constexpr std::size_t kTailRoom = 40;
  constexpr std::size_t kLineLimit = 512;
  std::vector<std::string> lines;
  for (const std::string& line : ReasonLines(result)) lines.push_back(Cut(line, kLineLimit) + "\n");
  // The fleet's comparison line first, so that no cut ever drops it.
  std::string message = ComparisonLine(result) + "\n" + Cut(VerdictLine(result), kLineLimit) + "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    if (message.size() + lines[i].size() + (last ? 0 : kTailRoom) > kMessageLimit) {
      message += "... and " + std::to_string(lines.size() - i) + " more\n";
      break;
    }
    message += lines[i];
  }
  return message;
}

}  // namespace soak
