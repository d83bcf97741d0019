#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/output_path.h"

namespace soak {

/// How a whole output (report, plot, message) gets to its file.
enum class WriteWay {
  kReplace,  // a temporary file beside it, renamed into place
  kInPlace,  // opened and written where it is
};

/// Only a regular file that is not a mount point (or no file yet) is
/// replaced, and only where its folder takes a temporary file; a device, a
/// FIFO, a file mounted over another, or one in a read-only folder is written
/// in place.
WriteWay ChooseWay(const platform::OutputPlace& place);

/// An output named on the command line, and what its path names.
struct NamedOutput {
  std::string option;    // "--report"
  std::string path;      // as given
  std::string identity;  // platform::OutputPlace::identity
};

/// The usage line for the first two outputs that name one file (by path or
/// by identity), or nothing.
std::optional<std::string> SameFileTwice(const std::vector<NamedOutput>& outputs);

/// Checks, before anything starts, that every output asked for (`outputs`,
/// identities not yet read) can be written and that no two name one file,
/// without creating or emptying any: the usage line when not.
std::optional<std::string> CheckOutputs(std::vector<NamedOutput> outputs);

/// Whether output `option` of `outputs` can take a line before anything
/// starts: it is given, can be written, and no other output that can be
/// looked at names its file.
bool StandsAlone(std::vector<NamedOutput> outputs, std::string_view option);

/// "heatspindle-soak: cannot write --report "x": reason"
std::string CannotWrite(std::string_view option, std::string_view path, std::string_view reason);

/// Writes `text` whole to `path` the way ChooseWay says, each write and the
/// close checked; a temporary file is removed when it fails. `durable`: the
/// text is on the disk before it replaces the file there, and so is the
/// rename (the OS's sync, for a file that must outlive a reset). The error
/// line when the output could not be written.
std::optional<std::string> WriteOutput(std::string_view option, const std::string& path,
                                       std::string_view text, bool durable = false);

/// `line` and a newline as a short message of at most `limit` bytes, cut at a
/// character's boundary.
std::string ReasonMessage(std::string_view line, std::size_t limit = 4096);

/// A streamed output (the CSV), written in place as the soak goes.
class StreamedOutput {
 public:
  StreamedOutput() = default;
  StreamedOutput(const StreamedOutput&) = delete;
  StreamedOutput& operator=(const StreamedOutput&) = delete;
  ~StreamedOutput();

  /// Opens `path`, emptying it: the error line when it cannot be. The stream
  /// keeps no buffer of its own: each write goes to the file at once.
  std::optional<std::string> Open(std::string_view option, const std::string& path);

  /// The open stream, or null.
  std::FILE* get() const { return file_; }

  /// Closes it: the error line when `write_error` (an errno value of a write
  /// that failed before, or 0) or the close says it was not written whole.
  std::optional<std::string> Close(int write_error);

 private:
  std::string option_, path_;
  std::FILE* file_ = nullptr;
};

}  // namespace soak
