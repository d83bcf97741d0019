#pragma once

// The terminal on standard output taken whole, for the soak's live view:
// ncurses on Linux (the terminal as terminfo describes it), the console with
// virtual-terminal processing on Windows. Every call but Possible comes from
// one thread, the view's.

#include <memory>
#include <string>
#include <vector>

namespace platform {

/// What the view's thread woke for.
enum class ScreenEvent { kNone, kQuit, kSort, kKeys, kResized };

/// A character to colour: a processor's state glyph.
struct Tint {
  int row = 0, column = 0;
  int tone = 0;  // 0 held (green), 1 failing (red), 2 not yet judged (none), 3 incomplete (yellow)
};

/// Whether the view may be shown: standard output is a terminal and TERM
/// is set and not "dumb" (Windows: standard output is a console).
bool FullScreenPossible();

class FullScreen {
 public:
  /// Takes the terminal: its alternate screen, the cursor hidden, keys read
  /// one at a time without echo (Ctrl+C still the terminal's interrupt).
  /// Nothing when it cannot be taken.
  static std::unique_ptr<FullScreen> Take();

  FullScreen() = default;
  FullScreen(const FullScreen&) = delete;
  FullScreen& operator=(const FullScreen&) = delete;
  /// Gives the terminal back as it was found (modes, cursor, screen).
  virtual ~FullScreen() = default;

  virtual int Columns() const = 0;
  virtual int Rows() const = 0;
  /// Block elements can be shown (a UTF-8 terminal).
  virtual bool Unicode() const = 0;

  /// Shows `lines` from the top (UTF-8, each one column a character), the
  /// tints in colour unless NO_COLOR is set; only the lines that changed
  /// since the last call are written.
  virtual void Show(const std::vector<std::string>& lines, const std::vector<Tint>& tints) = 0;

  /// Waits up to `milliseconds` for a key (q, s, ?) or a change of size.
  virtual ScreenEvent Wait(int milliseconds) = 0;
};

/// Keeps the terminal's change of size (SIGWINCH) from the calling thread
/// and the threads it starts after: the view's thread takes it (Take).
/// Nothing to do on Windows.
void LeaveResizesToTheView();

/// The operator's stop, as Ctrl+C asks for it: StopRequested() then tells
/// "SIGINT" (Windows: "Ctrl+C").
void RequestOperatorStop();

}  // namespace platform
