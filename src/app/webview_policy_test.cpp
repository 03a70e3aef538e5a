/*
 * Checks the web view policy functions against tables of addresses and flags, each row paired with
 * its expected result. Every assertion streams the row's address (and flags) into its failure
 * message, so a failing row names itself.
 */
#include "app/webview_policy.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(PageTarget, OwnAddressesGiveTheirTarget) {
  const struct {
    const char* uri;
    const char* target;
  } cases[] = {
      {"zedad://app/", "/"},
      {"zedad://app/index.html", "/index.html"},
      {"zedad://app/api/state?x=1", "/api/state?x=1"},
      {"zedad://app/media/vezev/a%20b/cover.png", "/media/vezev/a%20b/cover.png"},
      {"zedad://app/#library", "/"},
      {"zedad://app/velmora-ble/index.js?v=2#top", "/velmora-ble/index.js?v=2"},
  };
  for (const auto& c : cases) {
    auto got = PageTarget(c.uri);
    // ASSERT rather than EXPECT stops the test before *got is read from an empty optional.
    ASSERT_TRUE(got.has_value()) << c.uri;
    EXPECT_EQ(*got, c.target) << c.uri;
  }
}

TEST(PageTarget, EverythingElseIsNotOurs) {
  for (const char* uri : {
           "", "zedad://app", "zedad://app:80/", "zedad://app@evil/", "zedad://app.evil/",
           "zedad://other/", "zedad:/app/", "ZEDAD://APP/", "zedad://App/",
           "http://app/", "https://zedad.app/", "file:///etc/passwd", "about:blank",
           "data:text/html,hi", "javascript:alert(1)", "blob:zedad://app/1",
           "zedad://app/a b", "zedad://app/a\nb", "zedad://app/a\\b",
       }) {
    EXPECT_FALSE(PageTarget(uri).has_value()) << uri;
  }
}

TEST(IsWebAddress, OnlyHttpAndHttpsWithAHost) {
  const struct {
    const char* uri;
    bool ok;
  } cases[] = {
      {"https://vezev.velmora.ai/v/x/", true},
      {"http://127.0.0.1:8089/", true},
      {"HTTPS://Example.org", true},
      {"https://[::1]:8080/x", true},
      {"https://", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://user@example.org/", false},
      {"https://a.example@b.example/", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n", false},
      {"https://example.org\\@evil/", false},
      {"file:///home/user/.ssh/id_rsa", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"ftp://example.org/", false},
      {"zedad://app/", false},
      {"mailto:a@example.org", false},
      {"vscode://file/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebAddress(c.uri), c.ok) << c.uri;
}

// The columns are new_window, link_clicked and user_gesture. Opening outside needs both link and
// gesture, while new_window refuses only the program's own pages.
TEST(DecideNavigation, Table) {
  const struct {
    const char* uri;
    bool new_window, link, gesture;
    Navigation want;
  } cases[] = {
      // Our own pages load in place, however they were asked for.
      {"zedad://app/", false, false, false, Navigation::kAllow},
      {"zedad://app/index.html", false, true, true, Navigation::kAllow},
      // ... but never in a second window.
      {"zedad://app/", true, true, true, Navigation::kRefuse},
      {"zedad://app/", true, false, false, Navigation::kRefuse},
      // A web link the user clicked opens outside, in place or as a new window.
      {"https://vezev.velmora.ai/", false, true, true, Navigation::kOpenOutside},
      {"https://vezev.velmora.ai/", true, true, true, Navigation::kOpenOutside},
      // A script moving the view, or opening windows, gets nothing.
      {"https://evil.example/", false, false, false, Navigation::kRefuse},
      {"https://evil.example/", false, false, true, Navigation::kRefuse},
      {"https://evil.example/", true, false, true, Navigation::kRefuse},
      {"https://evil.example/", false, true, false, Navigation::kRefuse},
      // Local files and other schemes never load nor open, clicked or not.
      {"file:///etc/passwd", false, true, true, Navigation::kRefuse},
      {"file:///etc/passwd", false, false, false, Navigation::kRefuse},
      {"about:blank", false, false, false, Navigation::kRefuse},
      {"data:text/html,x", false, true, true, Navigation::kRefuse},
      {"javascript:void(0)", false, true, true, Navigation::kRefuse},
      {"zedad://other/", false, true, true, Navigation::kRefuse},
  };
  for (const auto& c : cases) {
    // The braced order follows the struct's field order, so reordering NavigationRequest's flags
    // would silently change the meaning of these rows.
    NavigationRequest r{c.uri, c.new_window, c.link, c.gesture};
    EXPECT_EQ(DecideNavigation(r), c.want)
        << c.uri << " new_window=" << c.new_window << " link=" << c.link << " gesture=" << c.gesture;
  }
}

}  // namespace
}  // namespace app
