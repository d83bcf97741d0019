// Line output on Windows: the console's output code page, CR LF, WriteFile.

#include "platform/console.h"

#include "platform/windows/support.h"

namespace platform {

std::u16string_view LineEnd() { return u"\r\n"; }

void WriteLine(std::u16string_view text) { windows::WriteLineTo(1, text); }

}  // namespace platform
