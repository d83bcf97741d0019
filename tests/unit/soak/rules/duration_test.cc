#include "soak/rules/duration.h"

#include <gtest/gtest.h>

namespace {

using soak::Duration;

struct DurationCase {
  std::string text;
  std::optional<std::int64_t> milliseconds;  // nothing: refused; -1: forever
};

TEST(Duration, ParseTable) {
  const std::vector<DurationCase> cases = {
      {"90", 90'000},
      {"90s", 90'000},
      {"500ms", 500},
      {"10m", 600'000},
      {"2h", 7'200'000},
      {"1d", 86'400'000},
      {"366d", soak::kMaxMilliseconds},
      {"31622400s", soak::kMaxMilliseconds},
      {"forever", -1},
      {"007s", 7'000},
      {"367d", std::nullopt},
      {"31622401", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"9223372036854775807ms", std::nullopt},
      {"0", std::nullopt},
      {"0s", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"ms", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 s", std::nullopt},
      {"5s ", std::nullopt},
      {"1.5h", std::nullopt},
      {"10x", std::nullopt},
      {"10M", std::nullopt},
      {"10min", std::nullopt},
      {"1h30m", std::nullopt},
      {"Forever", std::nullopt},
      {"５s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    const auto parsed = soak::ParseDuration(c.text, true);
    ASSERT_EQ(parsed.has_value(), c.milliseconds.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->forever, *c.milliseconds == -1);
    if (!parsed->forever) {
      EXPECT_EQ(parsed->milliseconds, *c.milliseconds);
    }
  }
}

TEST(Duration, ForeverOnlyWhereAllowed) {
  EXPECT_FALSE(soak::ParseDuration("forever", false));
  EXPECT_EQ(soak::ParseDuration("2h", false)->milliseconds, 7'200'000);
}

TEST(Duration, FormatTable) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {{.forever = true}, "forever"},          {{.milliseconds = 90'000}, "90 s"},
      {{.milliseconds = 600'000}, "10 min"},   {{.milliseconds = 7'200'000}, "2 h"},
      {{.milliseconds = 5'400'000}, "90 min"}, {{.milliseconds = 86'400'000}, "1 d"},
      {{.milliseconds = 500}, "500 ms"},       {{.milliseconds = 1'500}, "1500 ms"},
      {{.milliseconds = 1'000}, "1 s"},
  };
  for (const auto& [duration, shown] : cases) EXPECT_EQ(soak::FormatDuration(duration), shown);
}

}  // namespace
