/*
 * Checks StrFormat against printf output, including an empty result and a 5000-character text.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StrFormat, PrintsLikePrintf) {
  EXPECT_EQ(StrFormat("%s: %d", "blocks", 3), "blocks: 3");
  EXPECT_EQ(StrFormat("0x%08x %02x", 0x356000u, 7u), "0x00356000 07");
  EXPECT_EQ(StrFormat("%s", ""), "");
  std::string long_text(5000, 'x');
  EXPECT_EQ(StrFormat("[%s]", long_text.c_str()), "[" + long_text + "]");
}

}  // namespace
}  // namespace base
