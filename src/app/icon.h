// The application icon carried inside the program (rendered at build time
// from packaging/icon/ai-velmora-zedad.svg).
#pragma once

#include <string_view>

namespace app {

// The 1024 x 1024 RGBA PNG; empty when the build carries none.
std::string_view AppIcon();

}  // namespace app
