// The pages and their assets carried inside the program (web/).
#pragma once

#include <span>

#include "embed.h"

namespace web_assets {
std::span<const embed::File> Files();
}

namespace desktop::assets {
inline std::span<const embed::File> Web() { return web_assets::Files(); }
}  // namespace desktop::assets
