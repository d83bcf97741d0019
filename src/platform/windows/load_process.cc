#include "platform/load_process.h"
