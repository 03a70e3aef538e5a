// File name patterns for the native file dialogs. GTK and the desktop portal
// match them case-sensitively, while cards' files often come from Windows
// and macOS tools as "APP.BIN" or "Photo.JPG"; the dialogs should offer them
// as the other platforms' dialogs do.
#pragma once

#include <string>

namespace app {

// "*.bin" → "*.[bB][iI][nN]": every letter matches either case; other
// characters are kept as they are.
std::string CaselessPattern(const std::string& pattern);

}  // namespace app
