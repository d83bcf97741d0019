#include "soak/duration.h"
