// macOS form of platform.h. Not built on Linux; kept beside linux.cpp so the
// two stay in step.
#import <Foundation/Foundation.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "platform/platform.h"

namespace platform {

const char* Name() { return "darwin"; }

base::Result<std::string> UserConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == 0) return base::Error::New("$HOME is not defined");
  return base::JoinPath(home, "Library/Application Support");
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string DocumentsDir() {
  std::string home = HomeDir();
  return home.empty() ? "" : base::JoinPath(home, "Documents");
}

// `defaults read -g AppleLanguages` prints a parenthesised list of quoted tags;
// the first one is what the user prefers.
std::string PreferredLanguageTag() {
  @autoreleasepool {
    NSArray<NSString*>* langs = [NSLocale preferredLanguages];
    if (langs.count == 0) return "";
    return std::string([langs[0] UTF8String]);
  }
}

base::Error Open(const std::string& target) {
  @autoreleasepool {
    NSTask* task = [[NSTask alloc] init];
    task.launchPath = @"/usr/bin/open";
    task.arguments = @[ [NSString stringWithUTF8String:target.c_str()] ];
    NSError* err = nil;
    if (![task launchAndReturnError:&err]) {
      return base::Error::New(std::string([[err localizedDescription] UTF8String]));
    }
    return base::Error();
  }
}

}  // namespace platform
