// The window's libraries (GTK, WebKitGTK and the many they pull in) cost a
// run some 40 MB of mapped pages before it does anything, which a headless
// run, the self-test and the package's post-install check never use. So on
// Linux the program comes as two executables built from the same sources:
// the one on the path has no window code and hands a windowed start over to
// its sibling by exec (same process, same arguments), which does.
#pragma once

#include <string>

#include "base/error.h"

namespace app {

// Where the window program lives for an executable at `self`: beside it (the
// build tree), else in ../lib/ai-velmora-zedad/ (the installed layout).
// Empty when neither holds an executable file.
std::string WindowProgramPath(const std::string& self);

// Replaces the process with the window program, passing `argv` on unchanged.
// Returns only when that could not be done.
base::Error HandOffToWindow(char** argv);

}  // namespace app
