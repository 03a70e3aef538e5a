#include "app/webview_policy.h"

#include <cstring>

namespace app {

namespace {

bool HasControlOrSpace(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return true;
  }
  return false;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> PageTarget(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  // The web view hands over addresses with the scheme and host in lower
  // case; anything else is not one it made from our own pages.
  if (uri.substr(0, origin.size()) != origin) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  // "zedad://app:1/", "zedad://app@x/" and "zedad://app.x/" are other hosts.
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  if (HasControlOrSpace(rest)) return std::nullopt;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  return std::string(rest);
}

bool IsWebAddress(std::string_view uri) {
  std::string_view rest;
  if (StartsWithNoCase(uri, "https://")) {
    rest = uri.substr(8);
  } else if (StartsWithNoCase(uri, "http://")) {
    rest = uri.substr(7);
  } else {
    return false;
  }
  if (HasControlOrSpace(uri)) return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // No user information: "https://trusted.example@elsewhere/" reads as one
  // site and opens another.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority.substr(0, authority.rfind(':'));
  if (authority.front() == '[') host = authority.substr(0, authority.find(']') + 1);
  return !host.empty() && host != "[]";
}

Navigation DecideNavigation(const NavigationRequest& r) {
  if (!r.new_window && PageTarget(r.uri)) return Navigation::kAllow;
  if (r.link_clicked && r.user_gesture && IsWebAddress(r.uri)) return Navigation::kOpenOutside;
  return Navigation::kRefuse;
}

}  // namespace app
