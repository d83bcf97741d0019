// The executables' Win32 resources, read from the built files as Windows
// reads them: an application manifest that declares long paths, and a
// version resource with the project's version.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "e2e/windows_child.h"

namespace {

std::wstring Built(const wchar_t* name) { return e2e::OwnDirectory() + L"..\\" + name; }

// The manifest Windows reads when it starts the file, as text.
std::string Manifest(const std::wstring& file) {
  const HMODULE module =
      LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return {};
  std::string text;
  if (const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (const HGLOBAL loaded = LoadResource(module, found)) {
      text.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
    }
  }
  FreeLibrary(module);
  return text;
}

// The version resource's string `name`, and its fixed file version as text.
std::wstring VersionString(const std::wstring& file, const wchar_t* name) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  std::vector<char> data(size);
  if (size == 0 || !GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return {};
  void* value = nullptr;
  UINT length = 0;
  if (std::wstring(name) == L"fixed") {
    if (!VerQueryValueW(data.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return {};
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    return std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
           std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
           std::to_wstring(HIWORD(fixed->dwFileVersionLS));
  }
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(data.data(), key.c_str(), &value, &length) || length == 0) return {};
  return static_cast<const wchar_t*>(value);
}

TEST(WindowsEndToEnd, ExecutablesDeclareLongPathsAndTheirVersion) {
  const std::string version = HEATSPINDLE_VERSION;
  const std::wstring wide_version(version.begin(), version.end());
  for (const wchar_t* name : {L"Heatspindle", L"heatspindle-soak"}) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    const std::wstring file = Built((std::wstring(name) + L".exe").c_str());
    const std::string manifest = Manifest(file);
    ASSERT_FALSE(manifest.empty()) << "no manifest";
    EXPECT_NE(manifest.find("http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>"),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    EXPECT_EQ(VersionString(file, L"fixed"), wide_version);
    EXPECT_EQ(VersionString(file, L"FileVersion"), wide_version);
    EXPECT_EQ(VersionString(file, L"ProductName"), L"Heatspindle");
    EXPECT_EQ(VersionString(file, L"OriginalFilename"), std::wstring(name) + L".exe");
  }
}

}  // namespace
