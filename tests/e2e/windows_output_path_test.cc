// The soak's output files on Windows (under Wine on Linux), by the platform
// code alone: a temporary file is hidden until it is moved into place, and a
// target that another process holds open is waited for, briefly, then left
// alone with the new file kept beside it.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "platform/output_path.h"
#include "utf8.h"

namespace {

std::wstring Wide(const std::string& text) {
  const std::u16string wide = utf8::FromBytes(text);
  return {wide.begin(), wide.end()};
}

std::string Text(const std::string& path) {
  std::ifstream file(std::filesystem::path(Wide(path)), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(std::filesystem::path(Wide(path)), std::ios::binary) << text;
}

DWORD Attributes(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()); }

// A fresh folder of the test's own, removed when dropped.
class Folder {
 public:
  Folder() {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    path_ = std::filesystem::path(temp) / (L"heatspindle-output-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const {
    const std::u16string folder = path_.u16string();
    return utf8::ToBytes(folder) + "\\" + name;
  }

 private:
  std::filesystem::path path_;
};

// Opened as an indexer or a reader would: sharing reads and writes, not deletion.
HANDLE Hold(const std::string& path) {
  return CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string WriteFresh(const std::string& path, const std::string& text) {
  auto opened = platform::OpenForWriting(path, /*fresh=*/true);
  if (std::FILE* const* file = std::get_if<std::FILE*>(&opened)) {
    std::fputs(text.c_str(), *file);
    std::fclose(*file);
    return {};
  }
  return utf8::ToBytes(std::get<platform::OsError>(opened).message);
}

// The soak names its temporary files with a leading dot, which Wine shows as
// hidden whatever their attributes: these names have none, so that the
// attribute seen is the one the file was given.
TEST(WindowsOutputPath, ATemporaryFileIsHiddenUntilItIsInPlace) {
  const Folder folder;
  const std::string temporary = folder.File("r.json.tmp-1");
  const std::string target = folder.File("r.json");
  ASSERT_EQ(WriteFresh(temporary, "new"), "");
  EXPECT_NE(Attributes(temporary) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_NE(WriteFresh(temporary, "again"), "") << "a fresh file is never one already there";
  ASSERT_FALSE(platform::MoveIntoPlace(temporary, target));
  EXPECT_EQ(Text(target), "new");
  EXPECT_EQ(Attributes(target) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(Attributes(temporary), INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsOutputPath, ATargetHeldOpenIsWaitedForThenLeftAlone) {
  const Folder folder;
  const std::string temporary = folder.File("r.json.tmp-1");
  const std::string target = folder.File("r.json");
  Write(target, "earlier");

  // Let go of within the wait: the new file is put in place.
  ASSERT_EQ(WriteFresh(temporary, "newer"), "");
  HANDLE held = Hold(target);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    Sleep(500);
    CloseHandle(held);
  });
  const ULONGLONG before = GetTickCount64();
  const auto moved = platform::MoveIntoPlace(temporary, target);
  const ULONGLONG waited = GetTickCount64() - before;
  release.join();
  EXPECT_FALSE(moved) << (moved ? utf8::ToBytes(moved->error.message) : "");
  EXPECT_GE(waited, 400u);
  EXPECT_EQ(Text(target), "newer");

  // Held throughout: the target stays whole as it was, and the new file
  // stays where it is, to be seen.
  ASSERT_EQ(WriteFresh(temporary, "newest"), "");
  held = Hold(target);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const ULONGLONG start = GetTickCount64();
  const auto refused = platform::MoveIntoPlace(temporary, target);
  const ULONGLONG took = GetTickCount64() - start;
  CloseHandle(held);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->keep);
  EXPECT_GE(took, 1900u);
  EXPECT_LT(took, 10000u);
  EXPECT_EQ(Text(target), "newer");
  EXPECT_EQ(Text(temporary), "newest");
  EXPECT_EQ(Attributes(temporary) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

}  // namespace
