#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "platform/os_error.h"

namespace platform {

/// What stands at an output's path before anything is written there.
struct OutputPlace {
  std::string target;            // where to write: the path with its symbolic links followed
  bool exists = false;           // something is there
  bool regular = false;          // ... and it is a regular file (not a device, FIFO or terminal)
  bool mount_point = false;      // ... mounted over its folder's file system (a bind mount)
  bool folder_writable = false;  // the target's folder takes a new file
  std::string identity;          // the same for every spelling of one file
};

/// Looks at `path` without changing it. An error when the path cannot be
/// written: its folder is missing or takes no new file (for a new file; on
/// Windows a file is made there and removed to tell), the existing file is
/// not writable, or it is a folder.
std::variant<OutputPlace, OsError> InspectOutput(const std::string& path);

/// Opens `path` for writing in binary: `fresh` creates it and fails when it
/// is already there (a temporary file: on Windows hidden until it is moved
/// into place); otherwise it is created or emptied (a device or FIFO is
/// opened as it is). The caller closes the stream.
std::variant<std::FILE*, OsError> OpenForWriting(const std::string& path, bool fresh);

/// Cuts the file open as `file` (a stream without a buffer of its own) back
/// to its first `size` bytes; a file that cannot be cut (a FIFO, a device) is
/// left as it is. Whether it was cut.
bool CutBack(std::FILE* file, std::uint64_t size);

/// Why MoveIntoPlace could not, and what became of the file.
struct MoveRefusal {
  OsError error;
  // The file stays at `from`, to be named to the user, and `to` must not be
  // written in place instead: Windows, where a target that another process
  // holds open (tried again for two seconds first) would be rewritten
  // non-atomically. Otherwise (a file mounted over another) the caller may
  // remove `from` and write `to` where it is.
  bool keep = false;
};

/// Puts the file `from` in the place of `to`, in one step.
std::optional<MoveRefusal> MoveIntoPlace(const std::string& from, const std::string& to);

/// Removes the file at `path`; a failure is not told.
void RemoveFile(const std::string& path);

/// This process's id, to tell its temporary files from another's.
std::int64_t ThisProcessId();

}  // namespace platform
