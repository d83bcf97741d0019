// The pass page on Linux: a sealed memfd, inherited by the load's processes
// and named to them by its descriptor's number.

#include "platform/pass_page.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/posix/support.h"

namespace platform {

namespace {

// A page's size can change neither way, nor its seals: a worker that finds
// exactly these maps memory that stays as large as its header says.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// A descriptor number in plain decimal digits: no sign, no spaces, no base prefix.
std::optional<int> DescriptorNumber(std::string_view text) {
  if (text.empty() || text.size() > 9 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

}  // namespace

// The memfd and its mapping, released as the page goes.
struct PassPage::State {
  int fd = -1;
  void* base = nullptr;
  std::int32_t slot_count = 0;
  State(int descriptor, void* view, std::int32_t slots) : fd(descriptor), base(view), slot_count(slots) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    munmap(base, pass_page::PageSize(slot_count));
    close(fd);
  }
};

PassPage::PassPage(std::unique_ptr<State> state) : state_(std::move(state)) {}
PassPage::PassPage(PassPage&& other) noexcept = default;
PassPage& PassPage::operator=(PassPage&& other) noexcept = default;
PassPage::~PassPage() = default;

std::variant<PassPage, OsError> PassPage::Create(std::int32_t slot_count, bool check) {
  if (slot_count < 1 || slot_count > pass_page::kMaxSlots) return posix::ErrorFromErrno(EINVAL);
  const std::size_t size = pass_page::PageSize(slot_count);
  const int fd = memfd_create("heatspindle-pass-page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return posix::ErrorFromErrno(errno);
  const pass_page::Header header = pass_page::MakeHeader(slot_count, check);
  const auto write_header = [&] {
    return posix::RetryAfterSignal([&] { return pwrite(fd, &header, sizeof header, 0); }) ==
           static_cast<ssize_t>(sizeof header);
  };
  void* base = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0 && write_header() && fcntl(fd, F_ADD_SEALS, kSeals) == 0) {
    base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (base == MAP_FAILED) {
    const int error = errno;
    close(fd);
    return posix::ErrorFromErrno(error);
  }
  pass_page::StartLives(base, slot_count);
  return PassPage(std::make_unique<State>(fd, base, slot_count));
}

std::int32_t PassPage::SlotCount() const { return state_ ? state_->slot_count : 0; }

std::uint64_t PassPage::Passes(std::int32_t slot) const {
  return pass_page::Passes(*pass_page::SlotAt(state_->base, slot));
}

pass_page::CheckReading PassPage::Checks(std::int32_t slot) const {
  return pass_page::Read(*pass_page::CheckAt(state_->base, state_->slot_count, slot));
}

std::string PassPage::EnvironmentValue() const { return state_ ? std::to_string(state_->fd) : std::string(); }

std::intptr_t PassPage::InheritableHandle() const { return state_ ? state_->fd : -1; }

std::optional<pass_page::Claimed> AttachPassCounter(std::int32_t index) {
  const char* value = std::getenv(pass_page::kEnvironmentVariable);
  if (value == nullptr) return std::nullopt;
  const std::optional<int> fd = DescriptorNumber(value);
  if (!fd) return std::nullopt;
  // Only a memfd (or another shmem file) answers F_GET_SEALS; a terminal, a
  // pipe or a file on disk fails it, and a memfd the soak did not seal shows
  // other seals.
  if (fcntl(*fd, F_GET_SEALS) != kSeals) return std::nullopt;
  struct stat info {};
  if (fstat(*fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size < static_cast<off_t>(pass_page::PageSize(1)) ||
      info.st_size > static_cast<off_t>(pass_page::PageSize(pass_page::kMaxSlots))) {
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (base == MAP_FAILED) return std::nullopt;
  const auto* header = static_cast<const pass_page::Header*>(base);
  if (!pass_page::Describes(*header, size) || header->total_size != size || index < 0 ||
      static_cast<std::uint64_t>(index) >= header->slot_count) {
    munmap(base, size);
    return std::nullopt;
  }
  return pass_page::ClaimOnPage(base, index);
}

}  // namespace platform
