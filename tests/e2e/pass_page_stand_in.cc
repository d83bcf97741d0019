// What the load's start asks of a page, for a tree whose page is not yet
// written; the probe never passes one.

#include "platform/pass_page.h"

std::string platform::PassPage::EnvironmentValue() const { return {}; }
