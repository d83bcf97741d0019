// The live view's terminal on Linux: ncurses, on standard output.

#include "platform/full_screen.h"

#include <curses.h>
#include <langinfo.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform {
namespace {

std::atomic<bool> resized{false};

constexpr std::chrono::seconds kRepaint{5};

void OnResize(int /*signal*/) { resized = true; }

bool NoColour() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

class Curses final : public FullScreen {
 public:
  Curses(SCREEN* screen, std::FILE* input, std::string ctype, struct sigaction old_winch)
      : screen_(screen), input_(input), ctype_(std::move(ctype)), old_winch_(old_winch) {
    unicode_ = std::string_view(nl_langinfo(CODESET)) == "UTF-8";
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    curs_set(0);
    colour_ = !NoColour() && has_colors();
    if (colour_) {
      start_color();
      use_default_colors();
      init_pair(1, COLOR_GREEN, -1);
      init_pair(2, COLOR_RED, -1);
      init_pair(3, COLOR_YELLOW, -1);
    }
  }

  ~Curses() override {
    curs_set(1);
    endwin();
    delscreen(screen_);
    if (input_ != stdin) std::fclose(input_);
    sigaction(SIGWINCH, &old_winch_, nullptr);
    std::setlocale(LC_CTYPE, ctype_.c_str());
  }

  int Columns() const override { return COLS; }
  int Rows() const override { return LINES; }
  bool Unicode() const override { return unicode_; }

  void Show(const std::vector<std::string>& lines, const std::vector<Tint>& tints) override {
    if (shown_.size() != static_cast<std::size_t>(LINES)) {
      shown_.assign(static_cast<std::size_t>(LINES), std::string(1, '\0'));
      clear();
    }
    // What others write to the terminal (the load's errors on standard
    // error) is painted over: the whole screen every few seconds.
    const auto now = std::chrono::steady_clock::now();
    if (now - painted_ >= kRepaint) {
      redrawwin(stdscr);
      painted_ = now;
    }
    std::vector<bool> changed(shown_.size(), false);
    for (std::size_t row = 0; row < shown_.size(); ++row) {
      const std::string& line = row < lines.size() ? lines[row] : std::string();
      if (line == shown_[row]) continue;
      changed[row] = true;
      // Cleared first: a line as wide as the screen leaves the cursor on the
      // next one, whose rest an erase after it would take.
      move(static_cast<int>(row), 0);
      clrtoeol();
      addstr(line.c_str());
      shown_[row] = line;
    }
    if (colour_) {
      for (const Tint& tint : tints) {
        if (tint.row < 0 || static_cast<std::size_t>(tint.row) >= changed.size() ||
            !changed[static_cast<std::size_t>(tint.row)] || tint.tone == 2)
          continue;
        const short pair = tint.tone == 0 ? short{1} : tint.tone == 1 ? short{2} : short{3};
        mvchgat(tint.row, tint.column, 1, tint.tone == 1 ? A_BOLD : A_NORMAL, pair, nullptr);
      }
    }
    refresh();
  }

  ScreenEvent Wait(int milliseconds) override {
    timeout(milliseconds);
    const int key = getch();
    if (resized.exchange(false)) {
      winsize size{};
      if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
      return ScreenEvent::kResized;
    }
    switch (key) {
      case 'q':
      case 'Q':
        return ScreenEvent::kQuit;
      case 's':
      case 'S':
        return ScreenEvent::kSort;
      case '?':
        return ScreenEvent::kKeys;
      case KEY_RESIZE:
        return ScreenEvent::kResized;
      default:
        return ScreenEvent::kNone;
    }
  }

 private:
  SCREEN* screen_;
  std::FILE* input_;
  std::string ctype_;
  struct sigaction old_winch_;
  bool unicode_ = false;
  bool colour_ = false;
  std::vector<std::string> shown_;
  std::chrono::steady_clock::time_point painted_ = std::chrono::steady_clock::now();
};

}  // namespace

bool FullScreenPossible() {
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) == 1 && term != nullptr && term[0] != '\0' && std::string_view(term) != "dumb";
}

std::unique_ptr<FullScreen> FullScreen::Take() {
  if (!FullScreenPossible()) return nullptr;
  std::FILE* input = isatty(STDIN_FILENO) == 1 ? stdin : std::fopen("/dev/tty", "r");
  if (input == nullptr) return nullptr;
  // The size's change is this thread's to take: ncurses installs no handler
  // of its own where one is set, and the other threads keep it blocked.
  struct sigaction winch {};
  winch.sa_handler = OnResize;
  sigemptyset(&winch.sa_mask);
  struct sigaction old_winch {};
  sigaction(SIGWINCH, &winch, &old_winch);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, SIGWINCH);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  const char* was = std::setlocale(LC_CTYPE, nullptr);
  std::string ctype = was != nullptr ? was : "C";
  std::setlocale(LC_CTYPE, "");
  SCREEN* screen = newterm(nullptr, stdout, input);
  if (screen == nullptr) {
    if (input != stdin) std::fclose(input);
    sigaction(SIGWINCH, &old_winch, nullptr);
    std::setlocale(LC_CTYPE, ctype.c_str());
    return nullptr;
  }
  return std::make_unique<Curses>(screen, input, std::move(ctype), old_winch);
}

void LeaveResizesToTheView() {
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &only, nullptr);
}

void RequestOperatorStop() { kill(getpid(), SIGINT); }

}  // namespace platform
