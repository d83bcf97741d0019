// The POSIX entry point: argv as UTF-16 (bytes that are no UTF-8 kept as
// escapes), the status as the process's.

#include "front_end/entry.h"
#include "utf8.h"

int main(int argc, char** argv) { return front_end::Enter(argc, argv, utf8::FromBytes); }
