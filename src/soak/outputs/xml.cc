#include "soak/outputs/xml.h"

#include <array>
#include <charconv>

#include "utf8.h"

namespace soak {

std::string XmlText(std::string_view text, bool keep_lines) {
  const std::u16string units = utf8::FromBytes(text);
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    char32_t code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((unit - 0xD800) << 10U) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      code = U'?';  // a byte that was not UTF-8
    }
    switch (code) {
      case U'&':
        out += "&amp;";
        break;
      case U'<':
        out += "&lt;";
        break;
      case U'>':
        out += "&gt;";
        break;
      case U'"':
        out += "&quot;";
        break;
      case U'\'':
        out += "&apos;";
        break;
      default:
        if ((code < 0x20 && !(keep_lines && (code == U'\n' || code == U'\t'))) || code == 0x7F ||
            code == 0xFFFE || code == 0xFFFF) {
          out += '?';
        } else if (code < 0x80) {
          out += static_cast<char>(code);
        } else {
          std::array<char, 16> hex{};
          const auto end =
              std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<unsigned>(code), 16).ptr;
          out += "&#x" + std::string(hex.data(), end) + ";";
        }
    }
  }
  return out;
}

std::string Tag(std::string_view name, const Attributes& attributes, std::string_view end) {
  std::string tag = "<" + std::string(name);
  for (const auto& [key, value] : attributes) tag += " " + std::string(key) + "=\"" + XmlText(value) + '"';
  return tag + std::string(end);
}

}  // namespace soak
