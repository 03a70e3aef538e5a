// Builds without a windowing toolkit: the pages are served headless only.
#include "app/ui_desktop.h"

namespace app {

bool HasNativeWindow() { return false; }

desktop::Shell WindowShell(desktop::Shell base) { return base; }

base::Error RunUI(desktop::Server&, const WindowHooks&, const WindowOptions&) {
  return base::Error::New("this build has no native window; start it with -headless");
}

}  // namespace app
