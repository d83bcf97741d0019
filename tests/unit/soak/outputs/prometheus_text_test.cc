#include "soak/outputs/prometheus_text.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "unit/soak/sample_results.h"

namespace {

using soak::Exposition;
namespace samples = soak::samples;

// The samples of a text, "name{labels}" to value, and the families in the
// order their TYPE lines come.
struct Parsed {
  std::map<std::string, std::string> samples;
  std::vector<std::string> families;
  std::map<std::string, std::string> types;
};

Parsed Parse(const std::string& text) {
  Parsed parsed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      parsed.families.push_back(name);
      parsed.types[name] = type;
    } else if (!line.starts_with("#")) {
      const std::size_t space = line.rfind(' ');
      parsed.samples[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return parsed;
}

soak::SoakResult Passing() {
  std::vector<soak::CpuSummary> cpus = {samples::Held(0), samples::Held(1), samples::Held(2),
                                        samples::Held(3)};
  for (auto& cpu : cpus) {
    cpu.passes = 12'345'678'901ULL + static_cast<std::uint64_t>(cpu.cpu);
    cpu.steal_s = 0.02;
  }
  cpus[3].lowest_busy_window = soak::LowWindow{.start_s = 2, .length_s = 5, .value = 0.95, .steal = {}};
  std::vector<soak::CpuPlace> places(4);
  for (std::int32_t i = 0; i < 4; ++i) places[static_cast<std::size_t>(i)].os_cpu = 10 + i;
  for (std::int32_t i = 2; i < 4; ++i) {
    places[static_cast<std::size_t>(i)].package = 1;
    places[static_cast<std::size_t>(i)].core = 4 + i;
  }
  return samples::ResultOf(samples::TenSeconds(), cpus, places);
}

soak::SoakResult Failing() {
  soak::RunInfo info = samples::TenSeconds();
  info.program = "/opt/a \"b\"\\c\nd\xff";  // quote, backslash, line feed, a byte that is no UTF-8
  return samples::ResultOf(info, {samples::Held(0), samples::Killed(1)});
}

soak::SoakResult Forever() {
  soak::RunInfo info = samples::TenSeconds();
  info.planned = {.forever = true};
  soak::CpuSummary fresh;  // nothing measured yet
  fresh.cpu = 5;
  return samples::ResultOf(info, {fresh});
}

TEST(MetricsText, SamplesOfEachSoak) {
  struct Case {
    std::string name;
    soak::SoakResult result;
    bool running;
    std::map<std::string, std::string> present;
    std::set<std::string> absent;
  };
  const std::string run = R"(run="0123456789abcdef0123456789abcdef")";
  const std::string info_labels =
      run + R"(,version="1.2.3",program="/usr/bin/Heatspindle",mode="cores 0 1",min_busy_ratio="0.9",)"
            R"(max_rate_drop_ratio="0.1",max_peer_gap_ratio="0.08",baseline_seconds="5",window_seconds="30",)"
            R"(interval_seconds="1")";
  // CPU 12 and 13 of Passing() are cores 6 and 7 of package 1.
  const std::string cpu12 = R"(cpu="12",index="2",core="6",package="1",)" + run;
  const std::string cpu13 = R"(cpu="13",index="3",core="7",package="1",)" + run;
  const std::vector<Case> cases = {
      {"passing, OS numbers in cpu",
       Passing(),
       false,
       {{"heatspindle_soak_info{" + info_labels + "}", "1"},
        {"heatspindle_soak_start_time_seconds{" + run + "}", "1798416000"},
        {"heatspindle_soak_planned_seconds{" + run + "}", "10"},
        {"heatspindle_soak_elapsed_seconds{" + run + "}", "10"},
        {"heatspindle_soak_end_time_seconds{" + run + "}", "1798416010"},
        {R"(heatspindle_soak_state{)" + run + R"(,state="pass"})", "1"},
        {R"(heatspindle_soak_state{)" + run + R"(,state="running"})", "0"},
        {"heatspindle_soak_cpu_passes_total{" + cpu12 + "}", "12345678903"},
        {R"(heatspindle_soak_cpu_busy_ratio{cpu="10",index="0",)" + run + "}", "0.991"},
        {"heatspindle_soak_cpu_window_busy_ratio{" + cpu13 + "}", "0.95"},
        // Shorter than a window: the whole soak's.
        {"heatspindle_soak_cpu_window_busy_ratio{" + cpu12 + "}", "0.991"},
        {R"(heatspindle_soak_cpu_peer_gap_ratio{cpu="11",index="1",)" + run + "}", "0"},
        {R"(heatspindle_soak_cpu_failed{cpu="10",index="0",)" + run + "}", "0"},
        {"heatspindle_soak_cpu_failed{" + cpu13 + "}", "0"},
        {R"(heatspindle_soak_cpu_wrong_results_total{cpu="10",index="0",)" + run + "}", "0"}},
       // Steal is node_exporter's (node_cpu_seconds_total{mode="steal"}); a rule that holds has no series.
       {"heatspindle_soak_cpu_steal_seconds_total{" + cpu13 + "}",
        "heatspindle_soak_cpu_failed_rule{" + cpu13 + R"(,rule="busy"})",
        R"(heatspindle_soak_cpu_failed_rule{cpu="10",index="0",)" + run + R"(,rule="computed"})"}},
      {"a CPU that computed wrong",
       samples::ResultOf(samples::TenSeconds(), {samples::Held(0), samples::ComputedWrong(1)}),
       false,
       {{R"(heatspindle_soak_cpu_wrong_results_total{cpu="1",index="1",)" + run + "}", "3"},
        {R"(heatspindle_soak_cpu_wrong_results_total{cpu="0",index="0",)" + run + "}", "0"},
        {R"(heatspindle_soak_cpu_failed_rule{cpu="1",index="1",)" + run + R"(,rule="computed"})", "1"},
        {R"(heatspindle_soak_state{)" + run + R"(,state="fail"})", "1"}},
       {}},
      {"running, a killed worker, odd program path",
       Failing(),
       true,
       {{R"(heatspindle_soak_state{)" + run + R"(,state="running"})", "1"},
        {R"(heatspindle_soak_state{)" + run + R"(,state="fail"})", "0"},
        {R"(heatspindle_soak_cpu_failed{cpu="1",index="1",)" + run + "}", "1"},
        {R"(heatspindle_soak_cpu_failed_rule{cpu="1",index="1",)" + run + R"(,rule="ended"})", "1"},
        {R"(heatspindle_soak_cpu_failed{cpu="0",index="0",)" + run + "}", "0"},
        {R"(heatspindle_soak_cpu_busy_ratio{cpu="1",index="1",)" + run + "}", "0.4"}},
       // Too few peers: no gap; no pass count: no passes; running: no end time, and no
       // window busy before a whole window.
       {R"(heatspindle_soak_cpu_peer_gap_ratio{cpu="0",index="0",)" + run + "}",
        R"(heatspindle_soak_cpu_passes_total{cpu="0",index="0",)" + run + "}",
        "heatspindle_soak_end_time_seconds{" + run + "}",
        R"(heatspindle_soak_cpu_window_busy_ratio{cpu="0",index="0",)" + run + "}",
        R"(heatspindle_soak_cpu_failed_rule{cpu="0",index="0",)" + run + R"(,rule="ended"})"}},
      {"forever, nothing measured yet",
       Forever(),
       true,
       {{"heatspindle_soak_planned_seconds{" + run + "}", "+Inf"},
        {R"(heatspindle_soak_cpu_failed{cpu="5",index="5",)" + run + "}", "0"}},
       {R"(heatspindle_soak_cpu_busy_ratio{cpu="5",index="5",)" + run + "}",
        R"(heatspindle_soak_cpu_wrong_results_total{cpu="5",index="5",)" + run + "}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(soak::MetricsText(c.result, c.running, Exposition::kPrometheus));
    for (const auto& [series, value] : c.present) {
      ASSERT_TRUE(parsed.samples.contains(series)) << series;
      EXPECT_EQ(parsed.samples.at(series), value) << series;
    }
    for (const std::string& series : c.absent) EXPECT_FALSE(parsed.samples.contains(series)) << series;
    // Exactly one state is 1.
    int states = 0;
    for (const auto& [series, value] : parsed.samples)
      states += series.starts_with("heatspindle_soak_state{") && value == "1";
    EXPECT_EQ(states, 1);
  }
}

// The families of both forms: one TYPE line each, every sample under the
// family just declared, temperatures and the like left out; OpenMetrics
// names counters and the info without their samples' suffix, and ends with # EOF.
TEST(MetricsText, FamiliesOfBothForms) {
  const soak::SoakResult result = Passing();
  for (const Exposition form : {Exposition::kPrometheus, Exposition::kOpenMetrics}) {
    const bool open_metrics = form == Exposition::kOpenMetrics;
    SCOPED_TRACE(open_metrics ? "OpenMetrics" : "Prometheus");
    const std::string text = soak::MetricsText(result, false, form);
    EXPECT_EQ(text.ends_with("\n# EOF\n"), open_metrics);
    const Parsed parsed = Parse(text);
    EXPECT_EQ(std::set<std::string>(parsed.families.begin(), parsed.families.end()).size(),
              parsed.families.size());
    EXPECT_EQ(
        parsed.types.at(open_metrics ? "heatspindle_soak_cpu_passes" : "heatspindle_soak_cpu_passes_total"),
        "counter");
    EXPECT_EQ(parsed.types.at(open_metrics ? "heatspindle_soak" : "heatspindle_soak_info"),
              open_metrics ? "info" : "gauge");
    std::istringstream in(text);
    std::string family;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("# TYPE ")) family = line.substr(7, line.find(' ', 7) - 7);
      if (line.starts_with("#")) continue;
      EXPECT_TRUE(line.starts_with(family)) << line;
      for (const char* left_out : {"temperature", "celsius", "hertz", "mhz", "throttle"})
        EXPECT_EQ(line.substr(0, line.find('{')).find(left_out), std::string::npos) << line;
    }
  }
}

TEST(MetricsText, EscapesLabelValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain /usr/bin/x", "plain /usr/bin/x"},
      {R"(a "b")", R"(a \"b\")"},
      {R"(C:\x)", R"(C:\\x)"},
      {"two\nlines", R"(two\nlines)"},
      {"tab\tstays", "tab\tstays"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xA5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xA5"},
      {"bad \xFF end", "bad \xEF\xBF\xBD end"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [value, escaped] : cases) EXPECT_EQ(soak::EscapeLabelValue(value), escaped) << value;
  const Parsed parsed = Parse(soak::MetricsText(Failing(), false, Exposition::kPrometheus));
  bool found = false;
  for (const auto& [series, value] : parsed.samples)
    found = found || series.find(R"(program="/opt/a \"b\"\\c\nd)"
                                 "\xEF\xBF\xBD"
                                 R"(")") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST(MetricsText, FormAccepted) {
  const std::vector<std::pair<std::string, Exposition>> cases = {
      {"", Exposition::kPrometheus},
      {"*/*", Exposition::kPrometheus},
      {"text/plain;version=0.0.4", Exposition::kPrometheus},
      // Prometheus 2.42's own.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Exposition::kOpenMetrics},
      {"text/plain;q=0.5, application/openmetrics-text ; version=1.0.0", Exposition::kOpenMetrics},
      {"application/openmetrics-text;q=0", Exposition::kPrometheus},
      {"application/openmetrics-text;q=0.0, text/plain", Exposition::kPrometheus},
      {"application/openmetrics-textual", Exposition::kPrometheus},
  };
  for (const auto& [accept, form] : cases) EXPECT_EQ(soak::FormAccepted(accept), form) << accept;
}

}  // namespace
