/*
 * Checks a choice between two sources of random bytes. The findings go in as a plain struct, so
 * the table can state combinations that the running machine does not have.
 */
#include "platform/posix/random_rules.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::posix;

TEST(RandomPathRule, VdsoOnlyWhenEveryStepSucceedsAndTheLibraryIsNotFastAlready) {
  const struct {
    // Fields that a row leaves unnamed take their default values.
    RandomFindings found;
    RandomPath path;
  } cases[] = {
      {{.symbol_found = true, .parameters_read = true, .state_mapped = true}, RandomPath::kVdso},
      {{.symbol_found = false}, RandomPath::kSystemCall},  // older kernel, other architecture
      {{.symbol_found = true, .parameters_read = false}, RandomPath::kSystemCall},
      {{.symbol_found = true, .parameters_read = true, .state_mapped = false}, RandomPath::kSystemCall},
      {{.libc_already_uses_vdso = true, .symbol_found = true, .parameters_read = true, .state_mapped = true},
       RandomPath::kSystemCall},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseRandomPath(c.found), c.path);
}

}  // namespace
