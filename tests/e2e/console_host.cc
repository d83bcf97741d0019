// A console for the Windows end-to-end tests: started in a console of its
// own, it runs one program on it and, on the test's word, tells which
// processes share that console and sends it a control event, as a key
// pressed in its window would.
//
//   console_host LIST EVENT_NAME CTRL APPLICATION COMMAND_LINE
//
// Starts APPLICATION with COMMAND_LINE on this console, with this process's
// standard handles. Once the named event EVENT_NAME is set (or the program
// has ended), writes the ids of the processes on the console to the file
// LIST, one a line, and sends CTRL (0 Ctrl+C, 1 Ctrl+Break) to them all.
// Ends with the program's exit status once it ends, or 99 when it has not
// ended 60 s later (then it ends it), 98 when it could not start it.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

BOOL WINAPI Swallow(DWORD /*event*/) { return TRUE; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 6) {
    std::fputs("usage: console_host LIST EVENT_NAME CTRL APPLICATION COMMAND_LINE\n", stderr);
    return 2;
  }
  const HANDLE go = CreateEventW(nullptr, TRUE, FALSE, argv[2]);
  const auto ctrl = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring line = argv[5];
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(argv[4], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started))
    return 98;
  CloseHandle(started.hThread);
  // The event reaches this process too.
  SetConsoleCtrlHandler(Swallow, TRUE);

  const HANDLE waits[] = {go, started.hProcess};
  WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  DWORD ids[64] = {};
  const DWORD count = GetConsoleProcessList(ids, 64);
  if (FILE* list = _wfopen(argv[1], L"w")) {
    for (DWORD i = 0; i < count && i < 64; ++i) std::fprintf(list, "%lu\n", ids[i]);
    std::fclose(list);
  }
  GenerateConsoleCtrlEvent(ctrl, 0);

  DWORD status = 99;
  if (WaitForSingleObject(started.hProcess, 60000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(started.hProcess, &status);
  } else {
    TerminateProcess(started.hProcess, 99);
  }
  CloseHandle(started.hProcess);
  CloseHandle(go);
  return static_cast<int>(status);
}
