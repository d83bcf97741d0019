#include "platform/pass_page.h"
