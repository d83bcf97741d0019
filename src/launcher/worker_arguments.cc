/*
 * Composes the launcher's texts: the arguments a worker parses back into its index, and the report
 * of a failed start.
 */
#include "launcher/worker_arguments.h"

#include <string>

#include "decimal.h"

namespace launcher {

std::u16string IndexText(std::int32_t index, std::u16string_view negative_sign) {
  // Widened first, so that the magnitude of the lowest index is written whole.
  const std::int64_t value = index;
  std::u16string text(value < 0 ? negative_sign : std::u16string_view{});
  // Decimal gets the magnitude, or it would add a second sign: -5 with "-" gives "-5".
  text += Decimal(value < 0 ? -value : value);
  return text;
}

std::vector<std::u16string> WorkerArguments(std::int32_t index, std::u16string_view negative_sign) {
  // "core" makes the child the worker itself; "cores" would have it launch another process.
  return {u"core", IndexText(index, negative_sign)};
}

std::u16string StartFailureText(std::u16string_view directory, std::u16string_view os_message) {
  std::u16string text = u"An error occurred trying to start process '";
  text += kWorkerName;
  text += u"' with working directory '";
  text += directory;
  text += u"'. ";
  text += os_message;
  return text;
}

}  // namespace launcher
