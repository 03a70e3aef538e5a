/*
 * Tests the Linux platform functions by setting environment variables through EnvGuard, which puts
 * them back when each scope ends so one case does not leak into the next.
 */
#include "platform/platform.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // A null value unsets the variable for the test; the previous value, or its absence as nullopt,
  // is recorded first so the destructor can restore exactly that state.
  explicit EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
      if (v) ::setenv(k, v, 1); else ::unsetenv(k);
    }
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Platform, ConfigDirFollowsXdgThenHome) {
  {
    EnvGuard env({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}});
    EXPECT_EQ(*UserConfigDir(), "/x/cfg");
  }
  {
    EnvGuard env({{"XDG_CONFIG_HOME", nullptr}, {"HOME", "/home/u"}});
    EXPECT_EQ(*UserConfigDir(), "/home/u/.config");
  }
  {
    EnvGuard env({{"XDG_CONFIG_HOME", nullptr}, {"HOME", nullptr}});
    auto r = UserConfigDir();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
}

// Each case gives LC_ALL, LC_MESSAGES, LANG and LANGUAGE in that order; for example LANG "POSIX"
// is skipped and LANGUAGE "ja:en" yields "ja", while "C.UTF-8" alone yields "".
TEST(Platform, LanguageTagTakesFirstUsefulLocaleVariable) {
  struct Case {
    const char *lc_all, *lc_messages, *lang, *language, *want;
  } cases[] = {
      {"zh_CN.UTF-8", "en_US.UTF-8", nullptr, nullptr, "zh_CN.UTF-8"},
      {"C", "en_GB.UTF-8", nullptr, nullptr, "en_GB.UTF-8"},
      {nullptr, nullptr, "POSIX", "ja:en", "ja"},
      {nullptr, nullptr, "C.UTF-8", nullptr, ""},
  };
  for (const auto& c : cases) {
    EnvGuard env({{"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang},
                  {"LANGUAGE", c.language}});
    EXPECT_EQ(PreferredLanguageTag(), c.want);
  }
}

TEST(Platform, DocumentsDirDefaultsUnderHome) {
  // The config folder does not exist, so no user-dirs file is found and the home/Documents default
  // applies.
  EnvGuard env({{"HOME", "/nonexistent-home"}, {"XDG_CONFIG_HOME", "/nonexistent-cfg"}});
  EXPECT_EQ(DocumentsDir(), "/nonexistent-home/Documents");
  // Both guards live to the end of the test; the second is destroyed first, so HOME returns to the
  // first guard's value before that one restores the original.
  EnvGuard none({{"HOME", nullptr}});
  EXPECT_EQ(DocumentsDir(), "");
}

}  // namespace
}  // namespace platform
