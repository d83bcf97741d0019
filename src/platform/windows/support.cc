#include "platform/windows/support.h"

#include <windows.h>

#include "platform/windows/launch_rules.h"

namespace platform::windows {

std::optional<std::u16string> SystemMessage(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  const DWORD length =
      FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return std::nullopt;
  std::u16string text = FromWide(std::wstring_view(buffer, length));
  LocalFree(buffer);
  return text;
}

OsError ErrorFromCode(std::uint32_t code) { return {code, ErrorText(code, SystemMessage(code))}; }

namespace {

std::string Convert(UINT code_page, DWORD flags, std::wstring_view text) {
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(code_page, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(code_page, flags, text.data(), length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

// True when `character` comes back from `code_page` as itself.
bool RoundTrips(UINT code_page, std::wstring_view character) {
  const std::string bytes = Convert(code_page, 0, character);
  wchar_t back[8] = {};
  const int size = MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), back, 8);
  return size > 0 && std::wstring_view(back, static_cast<std::size_t>(size)) == character;
}

// `text` with each character (a surrogate pair as one) that `shows` refuses
// as one '?'.
template <typename Shows>
std::u16string Masked(std::u16string_view text, Shows shows) {
  const auto high = [](char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  const auto low = [](char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  std::u16string shown;
  for (std::size_t i = 0; i < text.size();) {
    const bool pair = high(text[i]) && i + 1 < text.size() && low(text[i + 1]);
    const std::u16string_view character = text.substr(i, pair ? 2 : 1);
    if (shows(character)) {
      shown += character;
    } else {
      shown += u'?';
    }
    i += character.size();
  }
  return shown;
}

}  // namespace

std::uint32_t NoBestFitFlags(std::uint32_t code_page) {
  switch (code_page) {
    case 42:     // Symbol
    case 50220:  // ISO-2022 Japanese, Korean, Chinese
    case 50221:
    case 50222:
    case 50225:
    case 50227:
    case 50229:
    case 52936:  // HZ-GB2312
    case 54936:  // GB18030
    case 65000:  // UTF-7
    case 65001:  // UTF-8 (WC_ERR_INVALID_CHARS at most)
      return 0;
    default:
      return code_page >= 57002 && code_page <= 57011 ? 0 : WC_NO_BEST_FIT_CHARS;  // ISCII: 0
  }
}

std::string ToCodePage(std::u16string_view text, std::uint32_t code_page) {
  const DWORD flags = NoBestFitFlags(code_page);
  // Where no flag turns best fit off, and for a surrogate pair on any page
  // (the flag makes two '?' of one), each character that does not come back
  // as itself becomes one '?' before the whole line is written.
  const std::u16string shown = Masked(text, [&](std::u16string_view character) {
    return (flags != 0 && character.size() == 1) || RoundTrips(code_page, Wide(character));
  });
  std::string bytes = Convert(code_page, flags, Wide(shown));
  // A page that cannot be written at all (under Wine: ISO-2022, GB18030, ISCII)
  // would lose the line, a skip note or the usage text with it.
  if (bytes.empty() && !text.empty()) bytes = ToAscii(text);
  return bytes;
}

std::string ToAscii(std::u16string_view text) {
  const std::u16string shown = Masked(
      text, [](std::u16string_view character) { return character.size() == 1 && character[0] < 0x80; });
  return {shown.begin(), shown.end()};
}

std::uint32_t WriteLineTo(int which, std::u16string_view text) {
  return WriteTextTo(which, std::u16string(text) + u"\r\n");
}

std::uint32_t WriteTextTo(int which, std::u16string_view text) {
  const HANDLE handle = GetStdHandle(which == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetACP();  // no console
  const std::string bytes = ToCodePage(text, code_page);
  if (bytes.empty()) return 0;
  DWORD written = 0;
  if (WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) == FALSE)
    return GetLastError();
  return written == bytes.size() ? 0 : ERROR_WRITE_FAULT;
}

}  // namespace platform::windows
