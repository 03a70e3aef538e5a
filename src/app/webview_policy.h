// The rules of the window's web view, kept apart from the toolkit so that
// they can be tested as plain functions: which addresses are the program's
// own pages, what a navigation may do, and which addresses may be handed to
// the system browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {

// The pages live at kPageOrigin + "/": a scheme of their own, so that
// nothing outside the process can reach the request gate and nothing
// inside the web view is taken for another site.
inline constexpr char kPageScheme[] = "zedad";
inline constexpr char kPageOrigin[] = "zedad://app";
inline constexpr char kStartURL[] = "zedad://app/";

// The request target ("/path?query", still percent-encoded) of one of the
// program's own addresses; none for anything else (another host or port,
// user information, a fragment-only or empty path, a control character).
std::optional<std::string> PageTarget(std::string_view uri);

// An address the system browser may be given: http or https with a host,
// no control characters or spaces. Anything else (file:, javascript:,
// data:, custom handlers) could run or reveal something on this machine.
bool IsWebAddress(std::string_view uri);

enum class Navigation {
  kAllow,        // load it in the web view
  kOpenOutside,  // refuse it here and hand it to the system browser
  kRefuse,       // refuse it and do nothing else
};

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;    // target=_blank, window.open
  bool link_clicked = false;  // the user activated a link
  bool user_gesture = false;  // the page acted on a click or key press
};

// Only the program's own pages load, and only in the one window. A link
// to a web site that the user clicked opens in the system browser; every
// other navigation (scripted, to file:, about:, data: and the like, or a
// new window of our own pages) is refused silently.
Navigation DecideNavigation(const NavigationRequest& request);

}  // namespace app
