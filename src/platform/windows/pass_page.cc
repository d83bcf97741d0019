// The pass page on Windows: a file mapping backed by the paging file, named
// at random in the session's namespace, and opened by name by the workers.

#include "platform/pass_page.h"

#include <windows.h>
// bcrypt.h needs the types of windows.h
#include <bcrypt.h>

#include <array>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/windows/support.h"

namespace platform {

namespace {

// Every page's name starts so; a worker opens nothing else.
constexpr std::wstring_view kNamePrefix = L"Local\\heatspindle-pass-page-";

// The prefix, the process id and 16 hex digits fit well within this.
constexpr DWORD kLongestName = 96;

}  // namespace

// The mapping, its view and its name, released as the page goes.
struct PassPage::State {
  windows::Owned mapping;
  void* base = nullptr;
  std::int32_t slot_count = 0;
  std::string name;
  State(windows::Owned handle, void* view, std::int32_t slots, std::string page_name)
      : mapping(std::move(handle)), base(view), slot_count(slots), name(std::move(page_name)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { UnmapViewOfFile(base); }  // then the mapping's handle closes
};

PassPage::PassPage(std::unique_ptr<State> state) : state_(std::move(state)) {}
PassPage::PassPage(PassPage&& other) noexcept = default;
PassPage& PassPage::operator=(PassPage&& other) noexcept = default;
PassPage::~PassPage() = default;

std::variant<PassPage, OsError> PassPage::Create(std::int32_t slot_count, bool check) {
  if (slot_count < 1 || slot_count > pass_page::kMaxSlots)
    return windows::ErrorFromCode(ERROR_INVALID_PARAMETER);
  std::array<unsigned char, 8> random{};
  const NTSTATUS status = BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) return windows::ErrorFromCode(static_cast<DWORD>(status));
  std::wstring wide_name = std::wstring(kNamePrefix) + std::to_wstring(GetCurrentProcessId()) + L"-";
  for (const unsigned char byte : random) {
    constexpr std::wstring_view kHex = L"0123456789abcdef";
    wide_name += kHex[byte >> 4];
    wide_name += kHex[byte & 0xF];
  }

  const std::size_t size = pass_page::PageSize(slot_count);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(size), wide_name.c_str());
  if (mapping == nullptr) return windows::ErrorFromCode(GetLastError());
  // A mapping of that name made by another process is not this page.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mapping);
    return windows::ErrorFromCode(ERROR_ALREADY_EXISTS);
  }
  void* base = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (base == nullptr) {
    const DWORD error = GetLastError();
    CloseHandle(mapping);
    return windows::ErrorFromCode(error);
  }
  new (base) pass_page::Header(pass_page::MakeHeader(slot_count, check));
  pass_page::StartLives(base, slot_count);
  return PassPage(std::make_unique<State>(windows::Owned(mapping), base, slot_count,
                                          std::string(wide_name.begin(), wide_name.end())));  // ASCII alone
}

std::int32_t PassPage::SlotCount() const { return state_ ? state_->slot_count : 0; }

std::uint64_t PassPage::Passes(std::int32_t slot) const {
  return pass_page::Passes(*pass_page::SlotAt(state_->base, slot));
}

pass_page::CheckReading PassPage::Checks(std::int32_t slot) const {
  return pass_page::Read(*pass_page::CheckAt(state_->base, state_->slot_count, slot));
}

std::string PassPage::EnvironmentValue() const { return state_ ? state_->name : std::string(); }

std::intptr_t PassPage::InheritableHandle() const {
  return state_ ? windows::AsNative(state_->mapping.get()) : -1;
}

std::optional<pass_page::Claimed> AttachPassCounter(std::int32_t index) {
  const std::wstring variable(std::begin(pass_page::kEnvironmentVariable),
                              std::end(pass_page::kEnvironmentVariable) - 1);
  std::array<wchar_t, kLongestName + 1> buffer{};
  const DWORD length = GetEnvironmentVariableW(variable.c_str(), buffer.data(), kLongestName + 1);
  if (length == 0 || length > kLongestName) return std::nullopt;  // unset, or too long for a page's name
  const std::wstring_view name(buffer.data(), length);
  if (!name.starts_with(kNamePrefix) || index < 0) return std::nullopt;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, buffer.data());
  if (mapping == nullptr) return std::nullopt;
  void* base = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  // The view keeps the mapping alive without the handle.
  CloseHandle(mapping);
  if (base == nullptr) return std::nullopt;
  MEMORY_BASIC_INFORMATION region{};
  const bool whole =
      VirtualQuery(base, &region, sizeof region) == sizeof region &&
      region.RegionSize >= pass_page::PageSize(1) &&
      pass_page::Describes(*static_cast<const pass_page::Header*>(base), region.RegionSize) &&
      static_cast<std::uint64_t>(index) < static_cast<const pass_page::Header*>(base)->slot_count;
  if (!whole) {
    UnmapViewOfFile(base);
    return std::nullopt;
  }
  return pass_page::ClaimOnPage(base, index);
}

}  // namespace platform
