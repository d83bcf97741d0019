// The live view's terminal on Windows: the console API (a screen buffer of
// the view's own as its alternate screen, cells and their colours written
// whole), read as console input records.

#include "platform/full_screen.h"

#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "utf8.h"

namespace platform {
namespace {

bool NoColour() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

bool DumbTerminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb";
}

// A screen buffer of the view's own, made the active one (the console's
// alternate screen); the cells written whole with the console API, which
// every console (and Wine's) draws alike.
class Console final : public FullScreen {
 public:
  Console(HANDLE out, HANDLE buffer, HANDLE in, DWORD in_mode)
      : out_(out), buffer_(buffer), in_(in), in_mode_(in_mode), colour_(!NoColour()) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(buffer_, &info) != FALSE) plain_ = info.wAttributes;
    const CONSOLE_CURSOR_INFO hidden{1, FALSE};
    SetConsoleCursorInfo(buffer_, &hidden);
    Fit();
  }

  ~Console() override {
    SetConsoleActiveScreenBuffer(out_);
    CloseHandle(buffer_);
    SetConsoleMode(in_, in_mode_);
  }

  int Columns() const override { return columns_; }
  int Rows() const override { return rows_; }
  bool Unicode() const override { return true; }

  void Show(const std::vector<std::string>& lines, const std::vector<Tint>& tints) override {
    if (shown_.size() != static_cast<std::size_t>(rows_))
      shown_.assign(static_cast<std::size_t>(rows_), "\x01");
    for (std::size_t row = 0; row < shown_.size(); ++row) {
      const std::string& line = row < lines.size() ? lines[row] : std::string();
      if (line == shown_[row]) continue;
      shown_[row] = line;
      std::u16string wide = utf8::FromBytes(line);
      wide.resize(static_cast<std::size_t>(columns_), u' ');
      const COORD at{0, static_cast<SHORT>(row)};
      DWORD done = 0;
      WriteConsoleOutputCharacterW(buffer_, reinterpret_cast<const wchar_t*>(wide.data()),
                                   static_cast<DWORD>(columns_), at, &done);
      FillConsoleOutputAttribute(buffer_, plain_, static_cast<DWORD>(columns_), at, &done);
      if (!colour_) continue;
      for (const Tint& tint : tints) {
        if (tint.row != static_cast<int>(row) || tint.tone == 2 || tint.column >= columns_) continue;
        const WORD colour = tint.tone == 0   ? FOREGROUND_GREEN
                            : tint.tone == 1 ? FOREGROUND_RED | FOREGROUND_INTENSITY
                                             : FOREGROUND_RED | FOREGROUND_GREEN;
        const WORD attribute = static_cast<WORD>((plain_ & 0xF0U) | colour);
        WriteConsoleOutputAttribute(buffer_, &attribute, 1, {static_cast<SHORT>(tint.column), at.Y}, &done);
      }
    }
  }

  ScreenEvent Wait(int milliseconds) override {
    ScreenEvent event = ScreenEvent::kNone;
    if (WaitForSingleObject(in_, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0) {
      INPUT_RECORD records[16];
      DWORD got = 0;
      if (ReadConsoleInputW(in_, records, 16, &got) != FALSE) {
        for (DWORD i = 0; i < got && event == ScreenEvent::kNone; ++i) {
          if (records[i].EventType != KEY_EVENT || records[i].Event.KeyEvent.bKeyDown == FALSE) continue;
          switch (records[i].Event.KeyEvent.uChar.UnicodeChar) {
            case L'q':
            case L'Q':
              event = ScreenEvent::kQuit;
              break;
            case L's':
            case L'S':
              event = ScreenEvent::kSort;
              break;
            case L'?':
              event = ScreenEvent::kKeys;
              break;
            default:
              break;
          }
        }
      }
    }
    // The window's size, read each time: not every console tells its change by an event.
    if (Fit() && event == ScreenEvent::kNone) event = ScreenEvent::kResized;
    return event;
  }

 private:
  // The view's buffer made the size of the window of the one it covers;
  // whether that changed.
  bool Fit() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(out_, &info) == FALSE) return false;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns == columns_ && rows == rows_) return false;
    columns_ = columns;
    rows_ = rows;
    const SMALL_RECT window{0, 0, static_cast<SHORT>(columns - 1), static_cast<SHORT>(rows - 1)};
    SetConsoleWindowInfo(buffer_, TRUE, &window);
    SetConsoleScreenBufferSize(buffer_, {static_cast<SHORT>(columns), static_cast<SHORT>(rows)});
    SetConsoleWindowInfo(buffer_, TRUE, &window);
    shown_.clear();
    return true;
  }

  HANDLE out_, buffer_, in_;
  DWORD in_mode_;
  bool colour_;
  WORD plain_ = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  int columns_ = 0, rows_ = 0;
  std::vector<std::string> shown_;
};

}  // namespace

bool FullScreenPossible() {
  DWORD mode = 0;
  return !DumbTerminal() && OutputIsTerminal() &&
         GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

std::unique_ptr<FullScreen> FullScreen::Take() {
  if (!FullScreenPossible()) return nullptr;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD in_mode = 0;
  if (GetConsoleMode(in, &in_mode) == FALSE) return nullptr;
  const HANDLE buffer =
      CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (buffer == INVALID_HANDLE_VALUE) return nullptr;
  if (SetConsoleActiveScreenBuffer(buffer) == FALSE) {
    CloseHandle(buffer);
    return nullptr;
  }
  // Keys one at a time, no echo; Ctrl+C still the console's control event.
  SetConsoleMode(in, ENABLE_WINDOW_INPUT | ENABLE_PROCESSED_INPUT | (in_mode & ENABLE_EXTENDED_FLAGS));
  return std::make_unique<Console>(out, buffer, in, in_mode);
}

void LeaveResizesToTheView() {}

// As Ctrl+C: the console's control event to every process of this console.
void RequestOperatorStop() { GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0); }

}  // namespace platform
