#include "soak/series_files.h"
