#pragma once

#include <string>
#include <string_view>

namespace platform {

/// The sign texts of the culture's number format.
struct NumberSigns {
  std::u16string positive;
  std::u16string negative;
};

/// The culture-aware text services the program uses. Tests supply fakes.
class Culture {
 public:
  virtual ~Culture() = default;

  /// `text` lower-cased under the culture's casing rules.
  virtual std::u16string ToLower(std::u16string_view text) const = 0;

  /// True when the culture's linguistic comparison finds `a` and `b` equal,
  /// letter case ignored.
  virtual bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) const = 0;

  virtual NumberSigns Signs() const = 0;
};

/// The user's culture as the OS reports it when the process starts; never
/// changed afterwards.
const Culture& CurrentCulture();

/// CurrentCulture().Signs(), but under a portable numeric locale (Linux:
/// "C", "POSIX" or none, whose culture is ICU's root) the root's "+" and
/// "-" without loading the culture library.
NumberSigns CurrentNumberSigns();

}  // namespace platform
