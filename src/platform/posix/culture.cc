// The culture on POSIX: the locale named by the environment, served by ICU.

#include "platform/culture.h"

#include <unicode/ucol.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/posix/icu_culture.h"
#include "platform/posix/locale_name.h"

namespace platform {
namespace {

std::string LocaleFor(const char* category) {
  const auto get = [](const char* name) -> std::string_view {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  return posix::IcuLocaleId(posix::EffectiveLocale(get("LC_ALL"), get(category), get("LANG")));
}

const UChar* Icu(std::u16string_view text) { return reinterpret_cast<const UChar*>(text.data()); }

std::int32_t Length(std::u16string_view text) { return static_cast<std::int32_t>(text.size()); }

std::u16string Symbol(const UNumberFormat* format, UNumberFormatSymbol symbol, std::u16string_view fallback) {
  if (format == nullptr) return std::u16string(fallback);
  std::u16string text(16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length =
      unum_getSymbol(format, symbol, reinterpret_cast<UChar*>(text.data()), Length(text), &status);
  if (U_FAILURE(status) != 0 || length <= 0 || length > Length(text)) return std::u16string(fallback);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// ICU objects are opened on first use only: a worker never compares with
// "all", so it never pays for a collator.
class IcuCulture final : public Culture {
 public:
  IcuCulture(std::string casing, std::string collation, std::string numbers)
      : casing_(std::move(casing)), collation_(std::move(collation)), numbers_(std::move(numbers)) {}

  std::u16string ToLower(std::u16string_view text) const override {
    std::u16string lower(text.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      const std::int32_t length = u_strToLower(reinterpret_cast<UChar*>(lower.data()), Length(lower),
                                               Icu(text), Length(text), casing_.c_str(), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.assign(static_cast<std::size_t>(length), u'\0');
        continue;
      }
      if (U_FAILURE(status) != 0) break;
      lower.resize(static_cast<std::size_t>(length));
      return lower;
    }
    return std::u16string(text);
  }

  bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) const override {
    if (!collator_opened_) {
      collator_opened_ = true;
      UErrorCode status = U_ZERO_ERROR;
      collator_.reset(ucol_open(collation_.c_str(), &status));
      if (U_FAILURE(status) != 0) collator_.reset();
      if (collator_) ucol_setStrength(collator_.get(), UCOL_SECONDARY);
    }
    if (!collator_) return a == b;
    return ucol_strcoll(collator_.get(), Icu(a), Length(a), Icu(b), Length(b)) == UCOL_EQUAL;
  }

  NumberSigns Signs() const override {
    if (!signs_) {
      UErrorCode status = U_ZERO_ERROR;
      UNumberFormat* format = unum_open(UNUM_DECIMAL, nullptr, 0, numbers_.c_str(), nullptr, &status);
      if (U_FAILURE(status) != 0) format = nullptr;
      signs_ = {Symbol(format, UNUM_PLUS_SIGN_SYMBOL, u"+"), Symbol(format, UNUM_MINUS_SIGN_SYMBOL, u"-")};
      if (format != nullptr) unum_close(format);
    }
    return *signs_;
  }

 private:
  std::string casing_;
  std::string collation_;
  std::string numbers_;
  struct CollatorCloser {
    void operator()(UCollator* collator) const { ucol_close(collator); }
  };
  // The program runs on one thread, so these are filled in without a lock.
  mutable bool collator_opened_ = false;
  mutable std::unique_ptr<UCollator, CollatorCloser> collator_;
  mutable std::optional<NumberSigns> signs_;
};

}  // namespace

namespace posix {

std::unique_ptr<const Culture> MakeIcuCulture(std::string casing, std::string collation,
                                              std::string numbers) {
  return std::make_unique<IcuCulture>(std::move(casing), std::move(collation), std::move(numbers));
}

}  // namespace posix

const Culture& CurrentCulture() {
  static const std::unique_ptr<const Culture> culture =
      posix::MakeIcuCulture(LocaleFor("LC_CTYPE"), LocaleFor("LC_COLLATE"), LocaleFor("LC_NUMERIC"));
  return *culture;
}

}  // namespace platform
