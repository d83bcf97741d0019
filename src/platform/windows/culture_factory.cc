// Cultures served by the NLS functions.

#include "platform/windows/culture_factory.h"

#include <windows.h>

#include <memory>

#include "platform/windows/support.h"

namespace platform {
namespace {

class NlsCulture final : public Culture {
 public:
  explicit NlsCulture(std::wstring locale) : locale_(std::move(locale)) {}

  std::u16string ToLower(std::u16string_view text) const override {
    if (text.empty()) return {};
    const std::wstring source = windows::Wide(text);
    const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
    const int length = static_cast<int>(source.size());
    const int size =
        LCMapStringEx(locale_.c_str(), flags, source.c_str(), length, nullptr, 0, nullptr, nullptr, 0);
    if (size <= 0) return std::u16string(text);
    std::wstring lower(static_cast<std::size_t>(size), L'\0');
    const int written = LCMapStringEx(locale_.c_str(), flags, source.c_str(), length, lower.data(), size,
                                      nullptr, nullptr, 0);
    // As after a failed sizing: the text unchanged still matches the words it
    // already spells in lower case, where a buffer of NULs would match none.
    if (written <= 0 || written > size) return std::u16string(text);
    lower.resize(static_cast<std::size_t>(written));
    return windows::FromWide(lower);
  }

  bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) const override {
    const std::wstring left = windows::Wide(a);
    const std::wstring right = windows::Wide(b);
    return CompareStringEx(locale_.c_str(), LINGUISTIC_IGNORECASE, left.c_str(),
                           static_cast<int>(left.size()), right.c_str(), static_cast<int>(right.size()),
                           nullptr, nullptr, 0) == CSTR_EQUAL;
  }

  NumberSigns Signs() const override {
    // Most locales report no positive sign; an empty sign stands for the
    // plain one.
    return {Info(LOCALE_SPOSITIVESIGN, u"+"), Info(LOCALE_SNEGATIVESIGN, u"-")};
  }

 private:
  std::u16string Info(LCTYPE type, std::u16string_view fallback) const {
    wchar_t text[16] = {};
    const int size = GetLocaleInfoEx(locale_.c_str(), type, text, 16);
    if (size <= 1) return std::u16string(fallback);
    return windows::FromWide(std::wstring_view(text, static_cast<std::size_t>(size - 1)));
  }

  std::wstring locale_;
};

}  // namespace

namespace windows {

std::unique_ptr<const Culture> MakeNlsCulture(std::u16string_view locale_name) {
  return std::make_unique<NlsCulture>(Wide(locale_name));
}

}  // namespace windows
}  // namespace platform
