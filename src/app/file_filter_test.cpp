/*
 * Checks CaselessPattern's exact output, then feeds it to fnmatch, which matches case-sensitively.
 * Names that differ only in letter case match, while added suffixes, changed letters and trailing
 * characters do not. Non-ASCII bytes pass through as they are.
 */
#include "app/file_filter.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

namespace {

TEST(FileFilter, PatternsMatchEitherCaseAndNothingElse) {
  EXPECT_EQ(app::CaselessPattern("*.bin"), "*.[bB][iI][nN]");
  EXPECT_EQ(app::CaselessPattern("*.JPG"), "*.[jJ][pP][gG]");
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.bin", "app.bin", true},     {"*.bin", "APP.BIN", true},  {"*.bin", "fw.Bin", true},
      {"*.bin", "fw.bin.txt", false}, {"*.bin", "fw.bim", false},  {"*.jpeg", "a.JPEG", true},
      {"*.heic", "IMG_1.HEIC", true}, {"*.png", "x.png~", false},  {"*.png", "固件.PNG", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(::fnmatch(app::CaselessPattern(c.pattern).c_str(), c.name, 0) == 0, c.matches)
        << c.pattern << " " << c.name;
  }
}

}  // namespace
