// The culture on Windows: the user default locale, served by the NLS functions.

#include "platform/culture.h"

#include <windows.h>

#include <memory>

#include "platform/windows/culture_factory.h"
#include "platform/windows/support.h"

namespace platform {
namespace {

std::wstring UserLocaleName() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0) return name;
  if (GetSystemDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0) return name;
  return L"";  // the invariant locale
}

}  // namespace

const Culture& CurrentCulture() {
  // The same factory as the tests use.
  static const std::unique_ptr<const Culture> culture =
      windows::MakeNlsCulture(windows::FromWide(UserLocaleName()));
  return *culture;
}

NumberSigns CurrentNumberSigns() { return CurrentCulture().Signs(); }

}  // namespace platform
