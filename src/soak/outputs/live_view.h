#pragma once

// The live view of a soak on a terminal, drawn as text: a header, a grid of
// every processor in the machine's order (cpu_grid) and the worst of them
// listed with their figures and reasons. Pure: the terminal is the edge's.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "soak/rules/figures.h"
#include "soak/rules/observer.h"
#include "soak/rules/result.h"

namespace soak {

/// What the view has been told of the soak so far.
struct LiveFrame {
  std::optional<SoakResult> result;       // the result so far; nothing before the first sample
  Progress progress;                      // the last progress told
  std::vector<IntervalFigures> interval;  // the last interval of each processor
};

/// A processor's state in its cell, a glyph that reads without colour.
enum class CellState { kHeld, kFailing, kNotJudged, kIncomplete };

/// The glyph of a state: 'o' held, 'X' failing, '.' not yet judged, '?' incomplete.
char StateGlyph(CellState state);

/// The order of the list of processors.
enum class ListOrder { kWorstFirst, kByCpu };

struct ViewSettings {
  int columns = 80;
  int rows = 24;
  ListOrder order = ListOrder::kWorstFirst;
  bool keys_shown = false;  // '?': the keys instead of the list
  bool unicode = true;      // block elements for the bars; else ASCII
};

/// A place on the screen in the colour of a state (the cell's glyph).
struct Mark {
  int row = 0, column = 0;  // column in characters (each one cell wide)
  CellState state = CellState::kHeld;
};

/// A whole screen: `rows` lines of at most `columns` characters (UTF-8),
/// and the marks to colour.
struct Screen {
  std::vector<std::string> lines;
  std::vector<Mark> marks;
};

/// The view of `frame` in a terminal of the settings' size.
Screen DrawView(const LiveFrame& frame, const ViewSettings& settings);

/// The screen as plain text, each line with its trailing blanks cut and a
/// newline after it: what a terminal shows, for the tests' fixtures.
std::string ScreenText(const Screen& screen);

}  // namespace soak
