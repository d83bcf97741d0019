// The culture on POSIX: the locale named by the environment, served by ICU.

#include "platform/culture.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/posix/culture_factory.h"
#include "platform/posix/culture_rules.h"

namespace platform {
namespace {

std::string LocaleFor(const char* category) {
  const auto get = [](const char* name) -> std::string_view {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  return posix::IcuLocaleId(posix::EffectiveLocale(get("LC_ALL"), get(category), get("LANG")));
}

}  // namespace

const Culture& CurrentCulture() {
  static const std::unique_ptr<const Culture> culture =
      posix::MakeIcuCulture(LocaleFor("LC_CTYPE"), LocaleFor("LC_COLLATE"), LocaleFor("LC_NUMERIC"));
  return *culture;
}

NumberSigns CurrentNumberSigns() {
  if (LocaleFor("LC_NUMERIC").empty()) return NumberSigns{u"+", u"-"};
  return CurrentCulture().Signs();
}

}  // namespace platform
