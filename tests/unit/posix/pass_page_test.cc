#include "platform/pass_page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using pass_page::Header;
using pass_page::PageSize;

// The variable set (or unset) for the life of the object, and put back after.
class ScopedVariable {
 public:
  explicit ScopedVariable(const std::optional<std::string>& value) {
    const char* old = std::getenv(pass_page::kEnvironmentVariable);
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer that getenv returned.
    if (old != nullptr) old_ = old;
    if (value) {
      setenv(pass_page::kEnvironmentVariable, value->c_str(), 1);
    } else {
      unsetenv(pass_page::kEnvironmentVariable);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    // An empty optional means the variable was unset, which is put back as unset and not as an
    // empty value.
    if (old_) {
      setenv(pass_page::kEnvironmentVariable, old_->c_str(), 1);
    } else {
      unsetenv(pass_page::kEnvironmentVariable);
    }
  }

 private:
  std::optional<std::string> old_;
};

// A descriptor that the test closes.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int number) : fd(number) {}
  // A copy would close the same number twice, and by then it could belong to another open file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Reads the whole contents from offset 0 without moving the file position; a failed fstat or a
// short read gives an empty vector.
std::vector<char> Bytes(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return {};
  std::vector<char> bytes(static_cast<std::size_t>(info.st_size));
  if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
  return bytes;
}

// `fd` as `size` bytes that start with `header`.
void WritePage(int fd, std::size_t size, const Header& header) {
  // Growing comes first: the new bytes read as zero, so the slots behind the header start at zero.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(pwrite(fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
}

Header HeaderOf(std::int32_t slots) { return pass_page::MakeHeader(slots, true); }

// With these seals the size is fixed and no further seal can be added, while writes stay possible,
// which the counters need.
constexpr int kSoakSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// A memfd of `size` bytes that starts with `header`, sealed with `seals`.
int Memfd(std::size_t size, const Header& header, int seals) {
  // Without MFD_ALLOW_SEALING the memfd would start with F_SEAL_SEAL and take none of the seals
  // added below.
  const int fd = memfd_create("pass-page-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  WritePage(fd, size, header);
  // Seals go on last, since F_SEAL_GROW would stop the ftruncate from an empty file and
  // F_SEAL_WRITE the pwrite.
  if (seals != 0) fcntl(fd, F_ADD_SEALS, seals);
  return fd;
}

TEST(PassPage, ARealPageAttachesAndCounts) {
  auto made = platform::PassPage::Create(3);
  ASSERT_TRUE(std::holds_alternative<platform::PassPage>(made));
  platform::PassPage page = std::move(std::get<platform::PassPage>(made));
  const int fd = static_cast<int>(page.InheritableHandle());
  EXPECT_EQ(page.EnvironmentValue(), std::to_string(fd));
  EXPECT_EQ(fcntl(fd, F_GET_SEALS), kSoakSeals);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // reaches only the child that is given it
  EXPECT_EQ(Bytes(fd).size(), PageSize(3));

  const ScopedVariable variable(page.EnvironmentValue());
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

  // Moved, the page still counts.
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
    const ScopedVariable variable(page.EnvironmentValue());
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

TEST(PassPage, SlotCountsOutsideTheLayoutAreRefused) {
  // Zero and kMaxSlots + 1 are the two edges; -1 would turn into a huge count if it were converted
  // to unsigned before the check.
  for (const std::int32_t slots : {0, -1, pass_page::kMaxSlots + 1}) {
    EXPECT_TRUE(std::holds_alternative<platform::OsError>(platform::PassPage::Create(slots))) << slots;
  }
}

// Whatever the variable names that is not a page the soak made, the worker
// gets no counter, and the bytes behind it stay as they were. Each hostile
// page differs from the hand-made one that attaches in one thing.
TEST(PassPage, AnythingButASealedPageIsIgnoredAndNotWritten) {
  auto made = platform::PassPage::Create(2);
  ASSERT_TRUE(std::holds_alternative<platform::PassPage>(made));
  const auto& page = std::get<platform::PassPage>(made);
  const std::string real = page.EnvironmentValue();

  char file_template[] = "/tmp/pass-page-test-XXXXXX";
  const Descriptor file(mkstemp(file_template));
  unlink(file_template);
  WritePage(file.fd, PageSize(2), HeaderOf(2));  // a page's bytes, but on disk
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
  const Descriptor pipe_read(pipe_ends[0]);
  const Descriptor pipe_write(pipe_ends[1]);
  const Descriptor null_output(open("/dev/null", O_WRONLY | O_CLOEXEC));
  Header wrong_magic = HeaderOf(2);
  wrong_magic.magic ^= 1;
  Header wrong_lines = HeaderOf(2);
  wrong_lines.line_size = 64;
  Header too_many = HeaderOf(pass_page::kSlotsPerBlock + 1);  // a block more than the bytes hold
  Header wrapping = HeaderOf(2);
  wrapping.slot_count += std::uint64_t{1} << 32;  // 2 as a 32-bit count, room for any index as a 64-bit one
  const Descriptor unsealed(Memfd(PageSize(2), HeaderOf(2), 0));
  const Descriptor half_sealed(Memfd(PageSize(2), HeaderOf(2), F_SEAL_SHRINK | F_SEAL_GROW));
  const Descriptor write_sealed(Memfd(PageSize(2), HeaderOf(2), kSoakSeals | F_SEAL_WRITE));
  const Descriptor larger(Memfd(PageSize(pass_page::kSlotsPerBlock + 1), HeaderOf(2), kSoakSeals));
  const Descriptor smaller(Memfd(PageSize(2), too_many, kSoakSeals));
  const Descriptor odd_size(Memfd(PageSize(2) + 1, HeaderOf(2), kSoakSeals));
  const Descriptor wraps(Memfd(PageSize(2), wrapping, kSoakSeals));
  const Descriptor no_slots(Memfd(PageSize(0), HeaderOf(0), kSoakSeals));
  const Descriptor magic(Memfd(PageSize(2), wrong_magic, kSoakSeals));
  const Descriptor lines(Memfd(PageSize(2), wrong_lines, kSoakSeals));
  const Descriptor empty_sealed(memfd_create("pass-page-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  fcntl(empty_sealed.fd, F_ADD_SEALS, kSoakSeals);
  const Descriptor hand_made(Memfd(PageSize(2), HeaderOf(2), kSoakSeals));  // as the soak makes one
  // The real page, open for reading alone: it cannot be mapped for writing.
  const Descriptor read_only(open(("/proc/self/fd/" + real).c_str(), O_RDONLY | O_CLOEXEC));

  const auto number = [](const Descriptor& d) { return std::to_string(d.fd); };
  const struct {
    const char* what;
    std::optional<std::string> value;
    int target;  // the descriptor whose bytes must stay, or -1
    bool attaches = false;
  } cases[] = {
      {"a page made as the soak makes one", number(hand_made), -1, true},
      {"unset", std::nullopt, -1},
      {"empty", "", -1},
      {"letters", "abc", -1},
      {"negative", "-1", -1},
      {"not open", "99999", -1},
      {"too many digits", "0000000000" + real, -1},
      {"sign", "+" + real, -1},
      {"leading space", " " + real, -1},
      {"trailing space", real + " ", -1},
      {"hexadecimal", "0x" + real, -1},
      {"standard output", "1", -1},
      {"a regular file", number(file), file.fd},
      {"a pipe", number(pipe_write), -1},
      {"/dev/null", number(null_output), -1},
      {"a memfd without seals", number(unsealed), unsealed.fd},
      {"a memfd without the seal seal", number(half_sealed), half_sealed.fd},
      {"a memfd sealed against writes", number(write_sealed), write_sealed.fd},
      {"larger than its header", number(larger), larger.fd},
      {"smaller than its header", number(smaller), smaller.fd},
      {"not whole lines", number(odd_size), odd_size.fd},
      {"a slot count that wraps", number(wraps), wraps.fd},
      {"no slots", number(no_slots), no_slots.fd},
      {"wrong magic", number(magic), magic.fd},
      {"wrong line size", number(lines), lines.fd},
      {"empty and sealed", number(empty_sealed), empty_sealed.fd},
      {"the page read-only", number(read_only), read_only.fd},
  };
  const std::vector<char> page_bytes = Bytes(std::stoi(real));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<char> before = c.target >= 0 ? Bytes(c.target) : std::vector<char>{};
    const ScopedVariable variable(c.value);
    EXPECT_EQ(platform::AttachPassCounter(0).has_value(), c.attaches);
    if (c.target >= 0) {
      EXPECT_TRUE(Bytes(c.target) == before) << "written to";
    }
  }
  EXPECT_TRUE(Bytes(std::stoi(real)) == page_bytes) << "the real page written to";
  char byte = 0;
  EXPECT_EQ(read(pipe_read.fd, &byte, 1), -1);  // nothing written to the pipe
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
