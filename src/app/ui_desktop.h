// The native window: one application window whose web view shows the pages
// that the Server serves. Every request of the web view goes through the
// Server's request gate in-process (no listening socket), the native pickers
// and the system browser are the Server's shell, and closing or quitting is
// refused while a device job runs.
//
// One implementation per system: ui_desktop_gtk.cpp (GTK 3 + WebKitGTK),
// ui_desktop_mac.mm (AppKit + WKWebView), and ui_desktop_none.cpp for builds
// without a windowing toolkit, whose RunUI only reports that.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "desktop/server.h"

namespace app {

// What the window needs to know of the rest of the program; every member may
// be empty.
struct WindowHooks {
  // True while a flash, restore or backup runs: closing and quitting wait.
  // Called on the window's thread; must not block.
  std::function<bool()> JobActive;
  // Runs once when the application shuts down (it cancels a running sync).
  std::function<void()> OnShutdown;
};

struct WindowOptions {
  // Folder of the web view's own storage (local storage, caches); the
  // toolkit's default when empty.
  std::string DataDir;
  // Lets a WebDriver session drive the web view. Tests only: the program
  // takes it from a command-line switch that the usage does not list.
  bool Automation = false;
};

// Whether this build carries a native window at all.
bool HasNativeWindow();

// The window's part of the Server's shell, for the Server's configuration:
// ChooseDir, ChooseFile and ChooseImage on the window that RunUI shows, and
// OpenURL (the system browser) unless `base` has one; Reveal comes from
// `base`. The pickers may be called from any thread once RunUI runs and
// block until the user answers; a cancelled dialog answers an empty path.
desktop::Shell WindowShell(desktop::Shell base);

// Shows the window and runs the application on the calling thread, which
// must be the process's main thread, until the application quits. `server`
// is the one built with WindowShell's shell and must outlive the process.
// An error means the window could not be shown (no display, no toolkit).
base::Error RunUI(desktop::Server& server, const WindowHooks& hooks, const WindowOptions& options);

}  // namespace app
