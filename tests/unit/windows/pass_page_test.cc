#include "platform/pass_page.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using pass_page::Header;
using pass_page::PageSize;

// The variable set (or unset) for the life of the object; unset after.
class ScopedVariable {
 public:
  explicit ScopedVariable(const std::optional<std::wstring>& value) {
    SetEnvironmentVariableW(L"HEATSPINDLE_PASS_PAGE", value ? value->c_str() : nullptr);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { SetEnvironmentVariableW(L"HEATSPINDLE_PASS_PAGE", nullptr); }
};

Header HeaderOf(std::int32_t slots) { return pass_page::MakeHeader(slots, true); }

// A mapping of `size` bytes called `name` that starts with `header`, made by
// the test as a hostile process would make one; its view stays for reading back.
class Mapping {
 public:
  Mapping(const std::wstring& name, std::size_t size, const Header& header) {
    handle_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                                 name.c_str());
    if (handle_ == nullptr) return;
    view_ = MapViewOfFile(handle_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (view_ != nullptr) std::memcpy(view_, &header, sizeof header);
    size_ = size;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (handle_ != nullptr) CloseHandle(handle_);
  }

  bool Made() const { return view_ != nullptr; }
  std::vector<char> Bytes() const {
    const auto* bytes = static_cast<const char*>(view_);
    return {bytes, bytes + size_};
  }

 private:
  HANDLE handle_ = nullptr;
  void* view_ = nullptr;
  std::size_t size_ = 0;
};

std::wstring Named(const std::wstring& rest) {
  return L"Local\\heatspindle-pass-page-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + rest;
}

TEST(PassPage, ARealPageAttachesAndCounts) {
  auto made = platform::PassPage::Create(3);
  ASSERT_TRUE(std::holds_alternative<platform::PassPage>(made));
  platform::PassPage page = std::move(std::get<platform::PassPage>(made));
  auto other = platform::PassPage::Create(3);
  ASSERT_TRUE(std::holds_alternative<platform::PassPage>(other));
  EXPECT_NE(page.EnvironmentValue(), std::get<platform::PassPage>(other).EnvironmentValue());
  EXPECT_EQ(page.EnvironmentValue().rfind("Local\\heatspindle-pass-page-", 0), 0u) << page.EnvironmentValue();

  const std::string value = page.EnvironmentValue();
  const ScopedVariable variable(std::wstring(value.begin(), value.end()));
  const std::optional<pass_page::Claimed> claimed = platform::AttachPassCounter(2);
  ASSERT_TRUE(claimed);
  ASSERT_FALSE(claimed->shared);
  pass_page::OwnCount counter(*claimed->cell);
  for (int pass = 0; pass < 5; ++pass) counter.Add();
  // A second worker on the same processor counts beside the first.
  const std::optional<pass_page::Claimed> beside = platform::AttachPassCounter(2);
  ASSERT_TRUE(beside);
  ASSERT_NE(beside->cell, claimed->cell);
  pass_page::OwnCount beside_counter(*beside->cell);
  for (int pass = 0; pass < 3; ++pass) beside_counter.Add();
  EXPECT_EQ(page.Passes(0), 0u);
  EXPECT_EQ(page.Passes(1), 0u);
  EXPECT_EQ(page.Passes(2), 8u);
  EXPECT_FALSE(platform::AttachPassCounter(3));  // no slot for it
  EXPECT_FALSE(platform::AttachPassCounter(-1));

  platform::PassPage moved = std::move(page);
  counter.Add();
  EXPECT_EQ(moved.Passes(2), 9u);
}

// A page asks its workers to check their work only when made to; what a
// worker tells its processor's check record reads back on the soak's side
// for that processor alone, and none of it as passes.
TEST(PassPage, APageAsksForChecksWhenMadeToAndReadsTheirRecordBack) {
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check);
    auto made = platform::PassPage::Create(3, check);
    ASSERT_TRUE(std::holds_alternative<platform::PassPage>(made));
    const platform::PassPage& page = std::get<platform::PassPage>(made);
    const std::string value = page.EnvironmentValue();
    const ScopedVariable variable(std::wstring(value.begin(), value.end()));
    const std::optional<pass_page::Claimed> claimed = platform::AttachPassCounter(1);
    ASSERT_TRUE(claimed);
    if (!check) {
      EXPECT_EQ(claimed->check.every, 0u);
      EXPECT_EQ(claimed->check.record, nullptr);
      continue;
    }
    EXPECT_EQ(claimed->check.every, pass_page::kCheckEvery);
    EXPECT_EQ(claimed->check.known_value, pass_page::kKnownValue);
    EXPECT_EQ(claimed->check.known_result, pass_page::kKnownResult);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(claimed->check.known_seed[i], pass_page::kKnownSeed[i]);
    ASSERT_NE(claimed->check.record, nullptr);
    pass_page::CheckCount checks(*claimed->check.record);
    checks.Checked();
    checks.Checked();
    checks.Mismatch(pass_page::CheckKind::kKnownAnswer, 0x3ff8000000000000, 0x3ff8000000000001);
    checks.Checked();
    checks.Mismatch(pass_page::CheckKind::kRepeat, 1, 2);
    const pass_page::CheckReading reading = page.Checks(1);
    EXPECT_EQ(reading.checks, 3u);
    EXPECT_EQ(reading.mismatches, 2u);
    EXPECT_EQ(reading.first_kind, pass_page::CheckKind::kKnownAnswer);  // the first is kept
    EXPECT_EQ(reading.first_check, 2u);
    EXPECT_EQ(reading.first_expected, 0x3ff8000000000000u);
    EXPECT_EQ(reading.first_got, 0x3ff8000000000001u);
    for (const std::int32_t other : {0, 2}) {
      EXPECT_EQ(page.Checks(other).checks, 0u) << other;
      EXPECT_EQ(page.Checks(other).mismatches, 0u) << other;
    }
    EXPECT_EQ(page.Passes(1), 0u);
  }
}

// Whatever the variable names that is not a page the soak made, the worker
// gets no counter, and the mapping behind it stays as it was. Each hostile
// mapping differs from the hand-made one that attaches in one thing.
TEST(PassPage, AnythingButAPageIsIgnoredAndNotWritten) {
  Header wrong_magic = HeaderOf(2);
  wrong_magic.magic ^= 1;
  Header wrong_lines = HeaderOf(2);
  wrong_lines.line_size = 64;
  Header too_many = HeaderOf(100);  // more than the mapping's 8192 bytes hold
  const Mapping hand_made(Named(L"good"), PageSize(2), HeaderOf(2));
  const std::wstring unprefixed_name = L"Local\\other-page-" + std::to_wstring(GetCurrentProcessId());
  const Mapping unprefixed(unprefixed_name, PageSize(2), HeaderOf(2));
  const Mapping magic(Named(L"magic"), PageSize(2), wrong_magic);
  const Mapping lines(Named(L"lines"), PageSize(2), wrong_lines);
  const Mapping small(Named(L"small"), PageSize(2), too_many);
  for (const Mapping* mapping : {&hand_made, &unprefixed, &magic, &lines, &small}) {
    ASSERT_TRUE(mapping->Made());
  }

  const struct {
    const char* what;
    std::optional<std::wstring> value;
    const Mapping* target;  // the mapping whose bytes must stay, or none
    bool attaches = false;
  } cases[] = {
      {"a page made as the soak makes one", Named(L"good"), nullptr, true},
      {"unset", std::nullopt, nullptr},
      {"empty", L"", nullptr},
      {"no such mapping", Named(L"none"), nullptr},
      {"not the page prefix", unprefixed_name, &unprefixed},
      {"wrong magic", Named(L"magic"), &magic},
      {"wrong line size", Named(L"lines"), &lines},
      {"smaller than its header", Named(L"small"), &small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<char> before = c.target != nullptr ? c.target->Bytes() : std::vector<char>{};
    const ScopedVariable variable(c.value);
    EXPECT_EQ(platform::AttachPassCounter(0).has_value(), c.attaches);
    if (c.target != nullptr) {
      EXPECT_TRUE(c.target->Bytes() == before) << "written to";
    }
  }
}

}  // namespace
