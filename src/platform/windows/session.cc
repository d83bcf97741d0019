// The soak's session on Windows: the execution state, and its console window.

#include "platform/windows/session.h"

#include <windows.h>

#include "platform/console.h"
#include "platform/windows/stop_event.h"

namespace platform::windows {
namespace {

using IsWindowVisibleFunction = BOOL(WINAPI*)(HWND);
using GetProcessWindowStationFunction = HWINSTA(WINAPI*)();
using GetUserObjectInformationFunction = BOOL(WINAPI*)(HANDLE, int, PVOID, DWORD, LPDWORD);

// user32 is loaded only here, at the soak's end: a console program that has
// it loaded no longer hears CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT.
template <typename Function>
Function User32Entry(const char* name) {
  static const HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != FALSE;
}

}  // namespace

KeepAwake::KeepAwake() { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }

KeepAwake::~KeepAwake() { SetThreadExecutionState(ES_CONTINUOUS); }

ConsoleFacts ReadConsoleFacts() {
  ConsoleFacts facts;
  DWORD session = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) facts.session = session;
  DWORD ids[2] = {};
  facts.console_processes = GetConsoleProcessList(ids, 2);
  facts.input_is_console = IsConsole(STD_INPUT_HANDLE);
  facts.output_is_console = IsConsole(STD_OUTPUT_HANDLE);
  facts.session_ending = SessionEnding();
  const HWND window = GetConsoleWindow();
  if (window == nullptr) return facts;
  if (const auto visible = User32Entry<IsWindowVisibleFunction>("IsWindowVisible"))
    facts.window_visible = visible(window) != FALSE;
  const auto station = User32Entry<GetProcessWindowStationFunction>("GetProcessWindowStation");
  const auto information = User32Entry<GetUserObjectInformationFunction>("GetUserObjectInformationW");
  USEROBJECTFLAGS flags{};
  if (station != nullptr && information != nullptr && station() != nullptr &&
      information(station(), UOI_FLAGS, &flags, sizeof flags, nullptr)) {
    facts.interactive_station = (flags.dwFlags & WSF_VISIBLE) != 0;
  }
  return facts;
}

void WaitForKey(std::u16string_view prompt) {
  WriteLine(prompt);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  FlushConsoleInputBuffer(input);
  const HANDLE waits[] = {input, StopEvent()};
  for (;;) {
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!ReadConsoleInputW(input, &record, 1, &read)) return;
    if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

}  // namespace platform::windows
