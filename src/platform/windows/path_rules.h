#pragma once

// Pure rules behind the paths the soak is given on Windows: full paths as
// the file calls take them at any length, a path's folder and name, and the
// identity of a file that is not there yet.

#include <string>
#include <string_view>

namespace platform::windows {

/// A full path (as GetFullPathNameW gives it) in the form every file call
/// takes at any length: from 248 characters on (the shortest limit, a
/// folder's), "C:\..." becomes "\\?\C:\..." and "\\server\share\..."
/// becomes "\\?\UNC\server\share\..."; shorter paths, and those already in
/// "\\?\" or device ("\\.\") form, stay as they are.
std::u16string ExtendedLength(std::u16string_view full);

/// True for a device path ("\\.\NUL", "\\.\COM1", "\\?\GLOBALROOT\..."): a
/// device is written where it is and has no folder.
bool IsDevicePath(std::u16string_view full);

/// A full path's folder, with its last backslash ("C:\", "\\?\C:\dir\"),
/// and the name in it: split at its last backslash or slash.
struct FolderAndName {
  std::u16string folder;
  std::u16string name;
};
FolderAndName SplitFolder(std::u16string_view full);

/// `path` with ".exe" after it when its last component has no extension
/// ("C:\x\Heatspindle" -> "C:\x\Heatspindle.exe"), else as it is: the name
/// a program is started by when it is given without one.
std::u16string WithExecutableExtension(std::u16string_view path);

}  // namespace platform::windows
