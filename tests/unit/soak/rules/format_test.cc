#include "soak/rules/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Format, Numbers) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {soak::FixedText(-0.04, 1), "0.0"},
      {soak::FixedText(std::numeric_limits<double>::quiet_NaN(), 2), "0.00"},
      {soak::FixedText(1e30, 0), "1000000000000000000"},
      {soak::PercentText(0.925), "92.5"},
      {soak::PercentWithSign(0.9), "90.0 %"},
      {soak::PercentBeside(0.8999, 0.9), "89.99 %"},
      {soak::PercentBeside(0.9, 0.8999), "90.00 %"},
      {soak::ThresholdText(0.9), "90%"},
      {soak::ThresholdText(0.125), "12.5%"},
      {soak::SiText(0), "0"},
      {soak::SiText(950), "950"},
      {soak::SiText(12345), "12.3k"},
      {soak::SiText(1234567), "1.23M"},
      {soak::SiText(999.7), "1.00k"},
      {soak::AxisText(950), "950"},
      {soak::AxisText(12000), "12k"},
      {soak::AxisText(1.5e6), "1.5M"},
      {soak::AxisText(2.5e15), "2500T"},
      {soak::RateText(5.5), "5.50"},
      {soak::RateText(55.5), "55.5"},
      {soak::RateText(1.2e6), "1.20e6"},
      {soak::ShortestText(0.925), "0.925"},
      {soak::ShortestText(1234567), "1234567"},
      {soak::ShortestText(0.1 + 0.2), "0.30000000000000004"},  // reads back as itself
      {soak::ShortestText(std::numeric_limits<double>::infinity()), "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Format, TimesAndLists) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {soak::SecondsShort(30), "30 s"},
      {soak::SecondsShort(2.5), "2.5 s"},
      {soak::SecondsText(2.5), "2.5 s"},
      {soak::SecondsText(600), "10 min"},
      {soak::SecondsText(7500), "2 h 5 min"},
      {soak::SecondsText(3 * 86400 + 4 * 3600 + 59), "3 d 4 h"},
      {soak::WholeSeconds(4500), "5 s"},
      {soak::CpuList({0, 1, 2, 3, 7}), "0-3,7"},
      {soak::CpuList({}), "none"},
      {soak::IsoUtc(1798416000), "2026-12-28T00:00:00Z"},
      {soak::IsoUtc(951782400.9), "2000-02-29T00:00:00Z"},  // a leap day, the fraction dropped
      {soak::IsoUtc(-1), "1969-12-31T23:59:59Z"},
      {soak::UtcClock(1798416000 + 3661), "2026-12-28 01:01:01 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
