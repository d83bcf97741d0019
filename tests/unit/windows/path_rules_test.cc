#include "platform/windows/path_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace platform::windows;

std::string Narrow(const std::u16string& text) { return {text.begin(), text.end()}; }

// Wine takes paths of any length; Windows only in the long form, or with
// the long-path policy on: a full path past the limit is given that form.
TEST(WindowsPaths, LongFullPathsTakeTheExtendedForm) {
  const std::u16string deep =
      u"\\" + std::u16string(120, u'a') + u"\\" + std::u16string(130, u'b') + u".json";
  const struct {
    std::u16string full;
    std::u16string expected;
  } cases[] = {
      {u"C:\\soak\\report.json", u"C:\\soak\\report.json"},  // short: as it is
      {u"C:" + deep, u"\\\\?\\C:" + deep},
      {u"\\\\server\\share" + deep, u"\\\\?\\UNC\\server\\share" + deep},
      {u"\\\\?\\C:" + deep, u"\\\\?\\C:" + deep},  // already long
      {u"\\\\?\\UNC\\server\\share" + deep, u"\\\\?\\UNC\\server\\share" + deep},
      {u"\\\\.\\pipe" + deep, u"\\\\.\\pipe" + deep},  // a device
      {u"C:\\" + std::u16string(244, u'x'),
       u"C:\\" + std::u16string(244, u'x')},  // 247: the last plain length
      {u"C:\\" + std::u16string(245, u'x'), u"\\\\?\\C:\\" + std::u16string(245, u'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtendedLength(c.full), c.expected) << Narrow(c.full).substr(0, 40);
}

TEST(WindowsPaths, DevicesAndFiles) {
  EXPECT_TRUE(IsDevicePath(u"\\\\.\\NUL"));
  EXPECT_TRUE(IsDevicePath(u"\\\\.\\pipe\\soak"));
  EXPECT_TRUE(IsDevicePath(u"\\\\?\\GLOBALROOT\\Device\\Null"));
  EXPECT_FALSE(IsDevicePath(u"\\\\?\\C:\\soak\\r.json"));
  EXPECT_FALSE(IsDevicePath(u"\\\\?\\UNC\\server\\share\\r.json"));
  EXPECT_FALSE(IsDevicePath(u"C:\\soak\\r.json"));
  EXPECT_FALSE(IsDevicePath(u"\\\\server\\share\\r.json"));
}

TEST(WindowsPaths, FolderAndName) {
  const struct {
    std::u16string full, folder, name;
  } cases[] = {
      {u"C:\\soak\\r\u00e9sum\u00e9.json", u"C:\\soak\\", u"r\u00e9sum\u00e9.json"},
      {u"C:\\r.json", u"C:\\", u"r.json"},
      {u"\\\\?\\C:\\r.json", u"\\\\?\\C:\\", u"r.json"},
      {u"\\\\?\\UNC\\server\\share\\d\\r.json", u"\\\\?\\UNC\\server\\share\\d\\", u"r.json"},
      {u"C:/soak/r.json", u"C:/soak/", u"r.json"},
      {u"r.json", u"", u"r.json"},
  };
  for (const auto& c : cases) {
    const FolderAndName split = SplitFolder(c.full);
    EXPECT_EQ(split.folder, c.folder) << Narrow(c.full);
    EXPECT_EQ(split.name, c.name) << Narrow(c.full);
  }
}

// A program given without an extension is started as Windows would find it
// by name: with ".exe".
TEST(WindowsPaths, AProgramWithoutAnExtensionGetsExe) {
  const struct {
    std::u16string path, expected;
  } cases[] = {
      {u"C:\\bin\\Heatspindle", u"C:\\bin\\Heatspindle.exe"},
      {u"C:\\bin\\Heatspindle.exe", u"C:\\bin\\Heatspindle.exe"},
      {u"C:\\bin\\Heatspindle.EXE", u"C:\\bin\\Heatspindle.EXE"},
      {u"C:\\bin\\Heatspindle.com", u"C:\\bin\\Heatspindle.com"},
      {u"C:\\my.dir\\Heatspindle", u"C:\\my.dir\\Heatspindle.exe"},  // a dot in a folder is no extension
      {u"Heatspindle", u"Heatspindle.exe"},
      {u"C:Heatspindle", u"C:Heatspindle.exe"},
      {u"\\\\?\\C:\\bin\\Heatspindle", u"\\\\?\\C:\\bin\\Heatspindle.exe"},
      {u"C:\\bin\\", u"C:\\bin\\"},  // no name at all
  };
  for (const auto& c : cases) EXPECT_EQ(WithExecutableExtension(c.path), c.expected) << Narrow(c.path);
}

}  // namespace
