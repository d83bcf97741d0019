#include "soak/outputs/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include "platform/run_identity.h"
#include "utf8.h"

namespace soak {
namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Writes `text` to `file` and closes it: the reason when a write, the flush,
// the sync (when `durable`) or the close failed.
std::optional<std::string> WriteAndClose(std::FILE* file, std::string_view text, bool durable) {
  errno = 0;
  int error = 0;
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) error = errno != 0 ? errno : EIO;
  if (std::fflush(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (durable && error == 0 && !platform::SyncToDisk(file)) error = errno != 0 ? errno : EIO;
  if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error != 0) return std::string(std::strerror(error));
  return std::nullopt;
}

// A name in the target's folder that no other soak picks, hidden from a
// plain listing: a killed soak leaves it, never a half-written target.
std::string TemporaryBeside(const std::string& target) {
  const std::size_t slash = target.find_last_of("/\\");
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, base) + "." + target.substr(base) + ".tmp-" +
         std::to_string(platform::ThisProcessId());
}

}  // namespace

WriteWay ChooseWay(const platform::OutputPlace& place) {
  const bool replaceable = !place.exists || (place.regular && !place.mount_point);
  return replaceable && place.folder_writable ? WriteWay::kReplace : WriteWay::kInPlace;
}

std::optional<std::string> SameFileTwice(const std::vector<NamedOutput>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      const NamedOutput& first = outputs[i];
      const NamedOutput& second = outputs[j];
      if (first.path != second.path && (first.identity.empty() || first.identity != second.identity))
        continue;
      return "heatspindle-soak: " + first.option + " " + Quoted(first.path) + " and " + second.option + " " +
             Quoted(second.path) + " name one file";
    }
  }
  return std::nullopt;
}

std::string CannotWrite(std::string_view option, std::string_view path, std::string_view reason) {
  return "heatspindle-soak: cannot write " + std::string(option) + " " + Quoted(path) + ": " +
         std::string(reason);
}

std::optional<std::string> CheckOutputs(std::vector<NamedOutput> outputs) {
  for (NamedOutput& output : outputs) {
    const auto inspected = platform::InspectOutput(output.path);
    if (const auto* error = std::get_if<platform::OsError>(&inspected)) {
      return CannotWrite(output.option, output.path, utf8::ToBytes(error->message));
    }
    output.identity = std::get<platform::OutputPlace>(inspected).identity;
  }
  return SameFileTwice(outputs);
}

bool StandsAlone(std::vector<NamedOutput> outputs, std::string_view option) {
  if (std::ranges::find(outputs, option, &NamedOutput::option) == outputs.end()) return false;
  std::vector<NamedOutput> looked_at;
  for (NamedOutput& output : outputs) {
    const auto inspected = platform::InspectOutput(output.path);
    if (const auto* place = std::get_if<platform::OutputPlace>(&inspected)) {
      output.identity = place->identity;
    } else if (output.option == option) {
      return false;
    }
    looked_at.push_back(std::move(output));
  }
  return !SameFileTwice(looked_at);
}

std::optional<std::string> WriteOutput(std::string_view option, const std::string& path,
                                       std::string_view text, bool durable) {
  const auto inspected = platform::InspectOutput(path);
  if (const auto* error = std::get_if<platform::OsError>(&inspected)) {
    return CannotWrite(option, path, utf8::ToBytes(error->message));
  }
  const auto& place = std::get<platform::OutputPlace>(inspected);
  if (ChooseWay(place) == WriteWay::kReplace) {
    const std::string temporary = TemporaryBeside(place.target);
    // A temporary file of this process's name is its own: one kept by an
    // earlier write gives way to the newer text.
    platform::RemoveFile(temporary);
    const auto opened = platform::OpenForWriting(temporary, /*fresh=*/true);
    if (std::FILE* const* file = std::get_if<std::FILE*>(&opened)) {
      if (auto failed = WriteAndClose(*file, text, durable)) {
        platform::RemoveFile(temporary);
        return CannotWrite(option, path, *failed);
      }
      const auto refused = platform::MoveIntoPlace(temporary, place.target);
      if (!refused) {
        if (durable) platform::SyncFolderOf(place.target);
        return std::nullopt;
      }
      if (refused->keep) {
        return CannotWrite(option, path, utf8::ToBytes(refused->error.message)) + " (written to " +
               Quoted(temporary) + " instead)";
      }
      // Refused (EBUSY: mounted over after all): it is written in place below.
      platform::RemoveFile(temporary);
    }
    // A folder that takes no temporary file after all: the same.
  }
  const auto opened = platform::OpenForWriting(place.target, /*fresh=*/false);
  if (const auto* error = std::get_if<platform::OsError>(&opened)) {
    return CannotWrite(option, path, utf8::ToBytes(error->message));
  }
  if (auto failed = WriteAndClose(std::get<std::FILE*>(opened), text, durable))
    return CannotWrite(option, path, *failed);
  return std::nullopt;
}

std::string ReasonMessage(std::string_view line, std::size_t limit) {
  return std::string(utf8::CutAt(line, limit - 1)) + "\n";
}

StreamedOutput::~StreamedOutput() {
  if (file_ != nullptr) std::fclose(file_);
}

std::optional<std::string> StreamedOutput::Open(std::string_view option, const std::string& path) {
  option_ = option;
  path_ = path;
  const auto inspected = platform::InspectOutput(path);
  if (const auto* error = std::get_if<platform::OsError>(&inspected)) {
    return CannotWrite(option, path, utf8::ToBytes(error->message));
  }
  const auto opened = platform::OpenForWriting(std::get<platform::OutputPlace>(inspected).target, false);
  if (const auto* error = std::get_if<platform::OsError>(&opened)) {
    return CannotWrite(option, path, utf8::ToBytes(error->message));
  }
  file_ = std::get<std::FILE*>(opened);
  // Unbuffered: after a write that failed nothing is left to be written by a
  // later flush, so that the file can be cut back to what was whole.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  return std::nullopt;
}

std::optional<std::string> StreamedOutput::Close(int write_error) {
  if (file_ == nullptr) return std::nullopt;
  std::FILE* const file = std::exchange(file_, nullptr);
  errno = 0;
  int error = write_error;
  if (std::fflush(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error != 0) return CannotWrite(option_, path_, std::strerror(error));
  return std::nullopt;
}

}  // namespace soak
