#include "platform/posix/watch_rules.h"
