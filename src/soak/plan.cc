#include "soak/plan.h"
