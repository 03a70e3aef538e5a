/*
 * Looks up the 1024-pixel PNG by name among the build's embedded files, or returns an empty view.
 */
#include "app/icon.h"

#include <span>

#include "embed.h"

namespace app_icon {
std::span<const embed::File> Files();
}

namespace app {

std::string_view AppIcon() {
  const embed::File* f = embed::Find(app_icon::Files(), "ai-velmora-zedad-1024.png");
  return f ? f->data : std::string_view();
}

}  // namespace app
