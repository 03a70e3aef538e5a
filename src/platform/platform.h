// What differs between operating systems: well-known folders, the preferred
// language, and handing a path or web address to the desktop. One source file
// per system implements this header (linux.cpp here; darwin.mm on macOS).
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// "linux" or "darwin": what the pages are told the system is.
const char* Name();

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config; on macOS
// ~/Library/Application Support). Fails when neither can be determined.
base::Result<std::string> UserConfigDir();

// The user's home folder; empty when unknown.
std::string HomeDir();

// The user's documents folder (the XDG documents folder, else home/Documents;
// on macOS home/Documents); empty when home is unknown. Not checked, not created.
std::string DocumentsDir();

// The user's preferred language tag as the system reports it ("zh_CN.UTF-8",
// "en-GB", ...); empty when none is set.
std::string PreferredLanguageTag();

// Hands `target` (a folder, a file or a web address) to the desktop's opener
// without waiting for it; a file is shown by opening its folder. The result
// only says whether the opener could be started.
base::Error Open(const std::string& target);

}  // namespace platform
