// Cultures served by ICU, which is loaded when it is first needed.

#include "platform/posix/culture_factory.h"

#include <dlfcn.h>
#include <unicode/uclean.h>
#include <unicode/ucol.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include "ascii.h"
#include "platform/process.h"

namespace platform {
namespace {

const UChar* Icu(std::u16string_view text) { return reinterpret_cast<const UChar*>(text.data()); }

std::int32_t Length(std::u16string_view text) { return static_cast<std::int32_t>(text.size()); }

// ICU is loaded when it is first needed, not linked: its libraries' load-time
// relocations alone would cost every worker more than a megabyte, and a
// worker needs ICU only for a negative index that its launcher wrote with the
// culture's own sign ("core \u22121" under sv_SE); its "core" and any other
// index are plain ASCII. ICU
// suffixes every entry point with its version (ucol_open is ucol_open_72):
// the names come from the same headers.
#define HEATSPINDLE_NAME_OF(function) HEATSPINDLE_STRING(function)
#define HEATSPINDLE_STRING(text) #text

// ICU's own memory. ICU 72 does not survive a failed allocation everywhere:
// on some paths it goes on with the null pointer and crashes, and on one
// (Locale::getDefault while a number format is being built) it waits forever
// on a lock it holds itself. Giving ICU its default locale explicitly would
// close that one path only. So ICU never sees a failed allocation: the process
// ends at once as out of memory, as it does when any other allocation of the
// program fails. (ICU serves a request for 0 bytes itself.)
void* IcuAllocate(const void* /*context*/, std::size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr && size != 0) FailFastOutOfMemory();
  return block;
}

void* IcuReallocate(const void* /*context*/, void* block, std::size_t size) {
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size != 0) FailFastOutOfMemory();
  return moved;
}

void IcuFree(const void* /*context*/, void* block) { std::free(block); }

// A failed ICU call whose reason is memory: out of memory, as any other, and
// never a reason to fall back to the root culture's rules. The allocation
// functions above end the process before ICU could report a failed
// allocation; this holds should it report one all the same.
bool Failed(UErrorCode status) {
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  return U_FAILURE(status) != 0;
}

// dlopen; none when the library is missing or unusable. dlopen gives no
// reason, but glibc's loader leaves ENOMEM in errno when an allocation of its
// fails: out of memory then, not a missing library, so that the program does
// not go on silently with the root culture's rules. (A few of the loader's
// allocations it cannot hand back: there glibc ends the process itself.)
void* OpenLibrary(const char* name) {
  errno = 0;
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && errno == ENOMEM) throw std::bad_alloc();
  return handle;
}

class IcuLibrary {
 public:
  // None when a library or an entry point is missing.
  static const IcuLibrary* Get() {
    static const std::optional<IcuLibrary> library = Load();
    return library ? &*library : nullptr;
  }

  decltype(&u_strToLower) to_lower = nullptr;
  decltype(&ucol_open) open_collator = nullptr;
  decltype(&ucol_setStrength) set_strength = nullptr;
  decltype(&ucol_strcoll) compare = nullptr;
  decltype(&ucol_close) close_collator = nullptr;
  decltype(&unum_open) open_format = nullptr;
  decltype(&unum_getSymbol) get_symbol = nullptr;
  decltype(&unum_close) close_format = nullptr;

 private:
  static std::optional<IcuLibrary> Load() {
    // Both stay loaded for the life of the process.
    void* common = OpenLibrary("libicuuc.so." U_ICU_VERSION_SHORT);
    if (common == nullptr) return std::nullopt;
    const auto find = [](void* handle, auto& entry, const char* name) {
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(handle, name));
      return entry != nullptr;
    };
    // Set before ICU allocates anything: before its second library is loaded
    // and any of its functions is called.
    decltype(&u_setMemoryFunctions) set_memory_functions = nullptr;
    if (!find(common, set_memory_functions, HEATSPINDLE_NAME_OF(u_setMemoryFunctions))) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    set_memory_functions(nullptr, IcuAllocate, IcuReallocate, IcuFree, &status);
    if (U_FAILURE(status) != 0) return std::nullopt;
    void* i18n = OpenLibrary("libicui18n.so." U_ICU_VERSION_SHORT);
    if (i18n == nullptr) return std::nullopt;
    IcuLibrary library;
    const auto find_i18n = [&](auto& entry, const char* name) { return find(i18n, entry, name); };
    const bool complete = find(common, library.to_lower, HEATSPINDLE_NAME_OF(u_strToLower)) &&
                          find_i18n(library.open_collator, HEATSPINDLE_NAME_OF(ucol_open)) &&
                          find_i18n(library.set_strength, HEATSPINDLE_NAME_OF(ucol_setStrength)) &&
                          find_i18n(library.compare, HEATSPINDLE_NAME_OF(ucol_strcoll)) &&
                          find_i18n(library.close_collator, HEATSPINDLE_NAME_OF(ucol_close)) &&
                          find_i18n(library.open_format, HEATSPINDLE_NAME_OF(unum_open)) &&
                          find_i18n(library.get_symbol, HEATSPINDLE_NAME_OF(unum_getSymbol)) &&
                          find_i18n(library.close_format, HEATSPINDLE_NAME_OF(unum_close));
    if (!complete) return std::nullopt;
    return library;
  }
};

std::u16string Symbol(const IcuLibrary& icu, const UNumberFormat* format, UNumberFormatSymbol symbol,
                      std::u16string_view fallback) {
  if (format == nullptr) return std::u16string(fallback);
  std::u16string text(16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length =
      icu.get_symbol(format, symbol, reinterpret_cast<UChar*>(text.data()), Length(text), &status);
  if (Failed(status) || length <= 0 || length > Length(text)) return std::u16string(fallback);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// ICU objects are opened on first use only: a worker never compares with
// "all", so it never pays for a collator.
class IcuCulture final : public Culture {
 public:
  IcuCulture(std::string casing, std::string collation, std::string numbers)
      : casing_(std::move(casing)), collation_(std::move(collation)), numbers_(std::move(numbers)) {}

  ~IcuCulture() override {
    if (collator_ != nullptr) IcuLibrary::Get()->close_collator(collator_);
  }
  IcuCulture(const IcuCulture&) = delete;
  IcuCulture& operator=(const IcuCulture&) = delete;

  std::u16string ToLower(std::u16string_view text) const override {
    // ASCII text lower-cases alike under every locale, but for the Turkic
    // dotless i; such text needs no ICU data (a worker's "core" never does).
    // Without ICU, the root culture's rule for ASCII stands in.
    const IcuLibrary* icu = nullptr;
    if (std::ranges::all_of(text, [](char16_t c) { return c < 0x80 && c != u'I'; }) ||
        (icu = IcuLibrary::Get()) == nullptr) {
      return AsciiLower(text);
    }
    std::u16string lower(text.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      const std::int32_t length = icu->to_lower(reinterpret_cast<UChar*>(lower.data()), Length(lower),
                                                Icu(text), Length(text), casing_.c_str(), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.assign(static_cast<std::size_t>(length), u'\0');
        continue;
      }
      if (Failed(status)) break;
      lower.resize(static_cast<std::size_t>(length));
      return lower;
    }
    return AsciiLower(text);
  }

  bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) const override {
    const IcuLibrary* icu = IcuLibrary::Get();
    if (!collator_opened_ && icu != nullptr) {
      collator_opened_ = true;
      UErrorCode status = U_ZERO_ERROR;
      collator_ = icu->open_collator(collation_.c_str(), &status);
      if (Failed(status) && collator_ != nullptr) {
        icu->close_collator(collator_);
        collator_ = nullptr;
      }
      if (collator_ != nullptr) icu->set_strength(collator_, UCOL_SECONDARY);
    }
    // No ICU, or a locale it refuses: the root culture's rule for ASCII.
    if (collator_ == nullptr) return EqualIgnoringAsciiCase(a, b);
    return icu->compare(collator_, Icu(a), Length(a), Icu(b), Length(b)) == UCOL_EQUAL;
  }

  NumberSigns Signs() const override {
    if (!signs_) {
      const IcuLibrary* icu = IcuLibrary::Get();
      UNumberFormat* format = nullptr;
      if (icu != nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        format = icu->open_format(UNUM_DECIMAL, nullptr, 0, numbers_.c_str(), nullptr, &status);
        if (Failed(status) && format != nullptr) {
          icu->close_format(format);
          format = nullptr;
        }
      }
      signs_ = NumberSigns{u"+", u"-"};
      if (format != nullptr) {
        signs_ = {Symbol(*icu, format, UNUM_PLUS_SIGN_SYMBOL, u"+"),
                  Symbol(*icu, format, UNUM_MINUS_SIGN_SYMBOL, u"-")};
        icu->close_format(format);
      }
    }
    return *signs_;
  }

 private:
  std::string casing_;
  std::string collation_;
  std::string numbers_;
  // The program runs on one thread, so these are filled in without a lock.
  mutable bool collator_opened_ = false;
  mutable UCollator* collator_ = nullptr;
  mutable std::optional<NumberSigns> signs_;
};

}  // namespace

namespace posix {

std::unique_ptr<const Culture> MakeIcuCulture(std::string casing, std::string collation,
                                              std::string numbers) {
  return std::make_unique<IcuCulture>(std::move(casing), std::move(collation), std::move(numbers));
}

}  // namespace posix

}  // namespace platform
