#include "soak/tracker.h"
