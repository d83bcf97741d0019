#include "soak/options.h"
