#include "soak/report.h"
