#include "app/window_handoff.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

void Touch(const fs::path& p, fs::perms mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, mode);
}

// The build tree keeps both programs in one folder; the package puts the
// window half in ../lib/ai-velmora-zedad/. A file that cannot be run, or a
// folder of that name, is no window program.
TEST(WindowHandoff, FindsTheWindowProgramBesideOrInstalled) {
  char tmpl[] = "/tmp/zedad-handoff-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const fs::path self = root / "usr/bin/ai-velmora-zedad";
  Touch(self, fs::perms::owner_all);
  EXPECT_EQ(app::WindowProgramPath(self.string()), "");

  const fs::path installed = root / "usr/lib/ai-velmora-zedad/ai-velmora-zedad-window";
  Touch(installed, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(app::WindowProgramPath(self.string()), "");
  fs::permissions(installed, fs::perms::owner_all);
  EXPECT_EQ(app::WindowProgramPath(self.string()), installed.string());

  fs::create_directories(root / "usr/bin/ai-velmora-zedad-window");
  EXPECT_EQ(app::WindowProgramPath(self.string()), installed.string());
  fs::remove(root / "usr/bin/ai-velmora-zedad-window");
  const fs::path beside = root / "usr/bin/ai-velmora-zedad-window";
  Touch(beside, fs::perms::owner_all);
  EXPECT_EQ(app::WindowProgramPath(self.string()), beside.string());
  fs::remove_all(root);
}

}  // namespace
