#include "soak/outputs/output_file.h"

#include <gtest/gtest.h>

#include "soak/app/soak.h"
#include "soak/rules/kept_output.h"

namespace {

TEST(OutputFile, CombineStatus) {
  struct Case {
    int verdict;
    bool output_failed;
    int status;
  };
  const std::vector<Case> cases = {
      {soak::kPassed, false, soak::kPassed},
      {soak::kPassed, true, soak::kOutputFailed},
      {soak::kFellShort, false, soak::kFellShort},
      {soak::kFellShort, true, soak::kFellShort},  // 1 wins over 5
      {soak::kIncomplete, false, soak::kIncomplete},
      {soak::kIncomplete, true, soak::kOutputFailed},  // 5 wins over 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.verdict) + (c.output_failed ? " with a failed output" : ""));
    EXPECT_EQ(soak::CombineStatus(c.verdict, c.output_failed), c.status);
  }
}

TEST(OutputFile, SameFileTwice) {
  using soak::NamedOutput;
  struct Case {
    std::vector<NamedOutput> outputs;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"--report", "r.json", "1:10"}, {"--csv", "c.csv", "1:11"}}, std::nullopt},
      {{{"--report", "x", "1:10"}, {"--csv", "x", "1:10"}},
       R"(heatspindle-soak: --report "x" and --csv "x" name one file)"},
      // Two spellings of one file: the same device and inode, or the same resolved path.
      {{{"--report", "r.json", "1:10"}, {"--plot", "./r.json", "1:10"}},
       R"(heatspindle-soak: --report "r.json" and --plot "./r.json" name one file)"},
      {{{"--csv", "a/../m", "/tmp/m"}, {"--plot", "p", "/tmp/p"}, {"--message", "m", "/tmp/m"}},
       R"(heatspindle-soak: --csv "a/../m" and --message "m" name one file)"},
      // One path given twice is one file even where nothing tells its identity.
      {{{"--report", "NUL", ""}, {"--message", "NUL", ""}},
       R"(heatspindle-soak: --report "NUL" and --message "NUL" name one file)"},
      {{{"--report", "a", ""}, {"--message", "b", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputs.empty() ? "none" : c.outputs.front().path);
    EXPECT_EQ(soak::SameFileTwice(c.outputs), c.line);
  }
}

TEST(OutputFile, ChooseWay) {
  using soak::WriteWay;
  struct Case {
    const char* what;
    bool exists, regular, mount_point, folder_writable;
    WriteWay way;
  };
  const std::vector<Case> cases = {
      {"a new file", false, false, false, true, WriteWay::kReplace},
      {"a regular file", true, true, false, true, WriteWay::kReplace},
      {"a regular file in a read-only folder", true, true, false, false, WriteWay::kInPlace},
      {"a bind-mounted file", true, true, true, true, WriteWay::kInPlace},
      {"a device or FIFO", true, false, false, true, WriteWay::kInPlace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::OutputPlace place;
    place.exists = c.exists;
    place.regular = c.regular;
    place.mount_point = c.mount_point;
    place.folder_writable = c.folder_writable;
    EXPECT_EQ(soak::ChooseWay(place), c.way);
  }
}

TEST(OutputFile, ReasonMessage) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"heatspindle-soak: no", 4096, "heatspindle-soak: no\n"},
      {"abcdef", 7, "abcdef\n"},
      {"abcdefg", 7, "abcdef\n"},
      {"ab\xC3\xA9z", 4, "ab\n"},  // é is not cut in half
      {"ab\xC3\xA9z", 5, "ab\xC3\xA9\n"},
  };
  for (const auto& [line, limit, message] : cases) {
    SCOPED_TRACE(line + " in " + std::to_string(limit));
    EXPECT_EQ(soak::ReasonMessage(line, limit), message);
    EXPECT_LE(soak::ReasonMessage(line, limit).size(), limit);
  }
}

TEST(KeptOutput, KeepsTheStartAndTheEnd) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"abc"}, "abc"},
      {{"abcd", "efgh"}, "abcdefgh"},
      {{"abcd", "efghij"}, "abcd\n[2 bytes left out]\nghij"},
      {{"abcdefghijklmnop"}, "abcd\n[8 bytes left out]\nmnop"},
      {{"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op", "qr"}, "abcd\n[10 bytes left out]\nopqr"},
  };
  for (const auto& c : cases) {
    soak::KeptOutput kept(4, 4);
    std::string all;
    for (const std::string& piece : c.pieces) {
      kept.Add(piece);
      all += piece;
    }
    SCOPED_TRACE(all);
    EXPECT_EQ(kept.Text(), c.text);
  }
}

// However much a program writes, what is kept stays within its bounds.
TEST(KeptOutput, StaysBounded) {
  soak::KeptOutput kept;
  const std::string line = "y\n";
  for (int i = 0; i < 1'000'000; ++i) kept.Add(line);
  const std::string text = kept.Text();
  EXPECT_LT(text.size(), 8192U + 64U);
  EXPECT_TRUE(text.starts_with("y\ny\n"));
  EXPECT_NE(text.find("[1991808 bytes left out]"), std::string::npos) << text.substr(4090, 60);
  EXPECT_TRUE(text.ends_with("y\ny\n"));
}

}  // namespace
