// The POSIX entry point: argv as UTF-16, the status as the process's.

#include "platform/entry.h"

#include "utf8.h"

int main(int argc, char** argv) { return platform::Enter(argc, argv, utf8::FromBytes); }
