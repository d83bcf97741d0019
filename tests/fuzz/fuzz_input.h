#pragma once

// Turns fuzzer bytes into the front end's inputs: a culture, a processor
// count and arguments. Byte 0 picks the culture's signs, bytes 1-2 the count
// (1 to 1024); the rest are arguments separated by NUL bytes, read as UTF-8
// (bytes that are not UTF-8 kept as escapes, as the POSIX entry does).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/culture.h"
#include "utf8.h"

namespace fuzz {

inline const platform::NumberSigns& SignsFor(std::uint8_t selector) {
  static const platform::NumberSigns kSigns[] = {
      {u"+", u"-"},
      {u"+", u"\u2212"},
      {u"\u200E+", u"\u200E\u2212"},
      {u"\u061C+", u"\u061C-"},
  };
  return kSigns[selector % 4];
}

struct Input {
  std::uint8_t culture = 0;
  std::int32_t processor_count = 1;
  std::vector<std::u16string> arguments;
};

inline Input Read(const std::uint8_t* data, std::size_t size) {
  Input input;
  if (size > 0) input.culture = data[0];
  if (size > 2) input.processor_count = 1 + ((data[1] << 8 | data[2]) % 1024);
  const std::string_view rest =
      size > 3 ? std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3) : std::string_view();
  if (rest.empty()) return input;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rest.find('\0', start);
    input.arguments.push_back(utf8::FromBytes(rest.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return input;
}

/// The bytes that Read() turns into `input` (a count of 1 to 1024, arguments
/// of ASCII text), but that a lone empty argument reads back as none.
inline std::string Write(const Input& input) {
  const int count = input.processor_count - 1;
  std::string bytes{static_cast<char>(input.culture), static_cast<char>(count >> 8),
                    static_cast<char>(count & 0xFF)};
  for (std::size_t i = 0; i < input.arguments.size(); ++i) {
    if (i > 0) bytes += '\0';
    for (const char16_t c : input.arguments[i]) bytes += static_cast<char>(c);
  }
  return bytes;
}

}  // namespace fuzz
