#include "platform/load_watch.h"
