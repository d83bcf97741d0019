// Drives platform::LoadProcess alone, as the soak would, for the end-to-end
// tests of starting and ending a load.
//
//   load_process_probe PROGRAM [ARGUMENT...]         commands from standard input
//   load_process_probe --hold PROGRAM [ARGUMENT...]  waits until the load ends or a stop request,
//                                                    then prints what "wait" and "read" would
//   load_process_probe --end-after MS PROGRAM [ARGUMENT...]
//                                                    waits MS, prints what "end" would, and
//                                                    lingers 5 s with the load ended
//
// Prints "started ID" (or "error CODE MESSAGE" and ends with 3), then one line per
// command: "wait MS" -> "running" | "stop NAME" | "ended STATUS"; "read" ->
// "output TEXT" (newlines as \n, backslashes doubled); "end" -> "ended
// STATUS". STATUS is "exit N", "signal N" or "unknown". End of input ends the
// probe, and with it the load.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/load_process.h"
#include "utf8.h"

namespace {

std::string Status(const platform::EndStatus& status) {
  if (!status.known) return "unknown";
  return (status.by_signal ? "signal " : "exit ") + std::to_string(status.code);
}

std::string Escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One line of standard input; false at its end.
bool ReadLine(std::string& line) {
  char buffer[256];
  while (true) {
    if (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
      line = buffer;
      return true;
    }
    // Under QEMU user mode a signal that this process ignores can still cut
    // a read short.
    if (std::ferror(stdin) == 0 || errno != EINTR) return false;
    std::clearerr(stdin);
  }
}

std::string Waited(platform::LoadProcess& load, std::int64_t milliseconds) {
  const auto ended = load.WaitFor(milliseconds);
  if (ended) return "ended " + Status(*ended);
  const auto stop = platform::StopRequested();
  return stop ? "stop " + *stop : "running";
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool hold = argc > 1 && std::string(argv[1]) == "--hold";
  const bool end_after = argc > 2 && std::string(argv[1]) == "--end-after";
  first += hold ? 1 : end_after ? 2 : 0;
  if (argc <= first) {
    std::fputs("usage: load_process_probe [--hold | --end-after MS] PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const std::vector<std::string> arguments(argv + first + 1, argv + argc);
  platform::CatchStopRequests();
  auto started = platform::LoadProcess::Start(argv[first], arguments, nullptr);
  if (const auto* error = std::get_if<platform::OsError>(&started)) {
    Say("error " + std::to_string(error->code) + " " + utf8::ToBytes(error->message));
    return 3;
  }
  auto& load = std::get<platform::LoadProcess>(started);
  Say("started " + std::to_string(load.Id()));

  if (end_after) {
    load.WaitFor(std::stoll(argv[2]));
    Say("ended " + Status(load.End()));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  }
  if (hold) {
    std::string line;
    do {
      line = Waited(load, 1000);
    } while (line == "running");
    Say(line);
    Say("output " + Escaped(load.ReadOutput()));
    return 0;
  }
  std::string line;
  while (ReadLine(line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "wait") {
      std::int64_t milliseconds = 0;
      words >> milliseconds;
      Say(Waited(load, milliseconds));
    } else if (command == "read") {
      Say("output " + Escaped(load.ReadOutput()));
    } else if (command == "end") {
      Say("ended " + Status(load.End()));
    } else {
      Say("unknown command " + command);
    }
  }
  return 0;
}
