#include "device/permission_fix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace device {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// A fake pkexec and a fake udevadm in a folder of their own. pkexec records
// its arguments (NUL-separated, so that they are kept exactly) and runs them
// as the real one does, with a PATH of its own choosing - here, the fakes
// first. udevadm records each call as a line; its trigger is what "applies"
// the rule: from then on the port opens.
class PermissionFixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zedad-permfix-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "bin");
    Script(root_ / "bin/pkexec", "printf '%s\\0' \"$@\" > '" + (root_ / "pkexec.argv").string() +
                                     "'\nPATH='" + (root_ / "bin").string() +
                                     "':/usr/bin:/bin\nexport PATH\nexec \"$@\"\n");
    Script(root_ / "bin/udevadm",
           "echo \"$*\" >> '" + (root_ / "udevadm.log").string() + "'\n"
           "case \"$1\" in trigger) touch '" + (root_ / "applied").string() + "';; esac\n");
    env_.SearchPath = (root_ / "bin").string();
    env_.RuleFolder = (root_ / "rules.d").string();
    env_.Access = [this](const std::string& port) {
      ports_tried_.push_back(port);
      return fs::exists(root_ / "applied") ? base::Error()
                                           : base::Error::New("permission", "permission denied");
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> PkexecArgs() {
    std::vector<std::string> out;
    std::string all = Slurp(root_ / "pkexec.argv");
    for (size_t start = 0, nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
      out.push_back(all.substr(start, nul - start));
    }
    return out;
  }

  fs::path root_;
  FixEnv env_;
  std::vector<std::string> ports_tried_;
};

TEST_F(PermissionFixTest, InstallsTheRuleThroughPkexecAppliesItAndTriesThePortAgain) {
  auto fix = FixPortPermission("/dev/ttyACM0", env_);
  ASSERT_TRUE(fix.ok()) << fix.error().message();
  EXPECT_TRUE(fix->Fixed);
  EXPECT_EQ(fix->Command, "");

  // One password prompt: pkexec runs one shell whose only argument from
  // outside the program is the rule folder; the port's name is not passed.
  std::vector<std::string> args = PkexecArgs();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "/bin/sh");
  EXPECT_EQ(args[1], "-c");
  EXPECT_EQ(args[2].find("ttyACM0"), std::string::npos);
  EXPECT_EQ(args[3], "sh");
  EXPECT_EQ(args[4], env_.RuleFolder);

  EXPECT_EQ(Slurp(fs::path(env_.RuleFolder) / "60-ai-velmora-zedad.rules"), UdevRule());
  EXPECT_EQ(fs::status(fs::path(env_.RuleFolder) / "60-ai-velmora-zedad.rules").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(Slurp(root_ / "udevadm.log"),
            "control --reload-rules\n"
            "trigger --action=change --subsystem-match=tty --property-match=ID_VENDOR_ID=303a\n"
            "settle --timeout=10\n");
  // Tried before (refused) and after (opens).
  EXPECT_EQ(ports_tried_, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM0"}));
  // Nothing but the rule is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(env_.RuleFolder), fs::directory_iterator()), 1);
}

TEST_F(PermissionFixTest, TheRuleIsTheOneThePackageShips) {
  EXPECT_EQ(Slurp(fs::path(ZEDAD_SOURCE_DIR) / "packaging/linux/60-ai-velmora-zedad.rules"),
            UdevRule());
  EXPECT_NE(UdevRule().find("ATTRS{idVendor}==\"303a\", ATTRS{idProduct}==\"1001\""),
            std::string_view::npos);
  EXPECT_NE(UdevRule().find("TAG+=\"uaccess\""), std::string_view::npos);
}

TEST_F(PermissionFixTest, AnOpenPortNeedsNothing) {
  fs::create_directories(root_);
  std::ofstream(root_ / "applied") << "";
  auto fix = FixPortPermission("/dev/ttyACM1", env_);
  ASSERT_TRUE(fix.ok());
  EXPECT_TRUE(fix->Fixed);
  EXPECT_FALSE(fs::exists(root_ / "pkexec.argv"));
  EXPECT_FALSE(fs::exists(root_ / "udevadm.log"));
}

// Without pkexec the answer is the one command to run, and that command,
// run by a user (sudo here a stand-in that just runs it), installs the same
// rule and applies it the same way.
TEST_F(PermissionFixTest, WithoutPkexecTheCommandToRun) {
  fs::remove(root_ / "bin/pkexec");
  auto fix = FixPortPermission("/dev/ttyACM0", env_);
  ASSERT_TRUE(fix.ok());
  EXPECT_FALSE(fix->Fixed);
  EXPECT_EQ(fix->Command, ManualFixCommand(env_.RuleFolder));
  EXPECT_FALSE(fs::exists(fs::path(env_.RuleFolder) / "60-ai-velmora-zedad.rules"));
  EXPECT_NE(fix->Command.find("sudo tee"), std::string::npos);

  Script(root_ / "bin/sudo", "exec \"$@\"\n");
  fs::create_directories(env_.RuleFolder);
  const std::string shell = "PATH='" + (root_ / "bin").string() + "':/usr/bin:/bin; " + fix->Command;
  std::ofstream(root_ / "run.sh") << shell << "\n";
  ASSERT_EQ(std::system(("/bin/sh '" + (root_ / "run.sh").string() + "'").c_str()), 0);
  EXPECT_EQ(Slurp(fs::path(env_.RuleFolder) / "60-ai-velmora-zedad.rules"), UdevRule());
  EXPECT_EQ(Slurp(root_ / "udevadm.log"),
            "control --reload-rules\n"
            "trigger --action=change --subsystem-match=tty --property-match=ID_VENDOR_ID=303a\n");
}

TEST_F(PermissionFixTest, RefusalsAndFailures) {
  // The password dialog dismissed (126) or the user refused (127).
  for (int status : {126, 127}) {
    Script(root_ / "bin/pkexec", "exit " + std::to_string(status) + "\n");
    auto fix = FixPortPermission("/dev/ttyACM0", env_);
    ASSERT_FALSE(fix.ok());
    EXPECT_EQ(fix.error().code(), "cancelled");
    EXPECT_EQ(fix.error().message(), "the administrator password was not given");
  }
  Script(root_ / "bin/pkexec", "exit 3\n");
  auto failed = FixPortPermission("/dev/ttyACM0", env_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), "other");
  EXPECT_EQ(failed.error().message(), "installing the udev rule failed (status 3)");

  // Installed and applied, yet the port stays shut (no seat session).
  Script(root_ / "bin/pkexec", "exit 0\n");
  auto shut = FixPortPermission("/dev/ttyACM0", env_);
  ASSERT_FALSE(shut.ok());
  EXPECT_EQ(shut.error().code(), "port_permission");
  EXPECT_EQ(shut.error().message(),
            "the udev rule is installed, but /dev/ttyACM0 still cannot be opened: unplug the card "
            "and plug it in again");
}

TEST_F(PermissionFixTest, OnlySerialDevicePathsAreTaken) {
  for (const char* port : {"", "/dev/", "/dev/..", "ttyACM0", "/dev/../etc/shadow",
                           "/dev/tty ACM0", "/dev/ttyACM0;reboot", "/dev/tty$(id)", "/dev/a/b",
                           "/tmp/ttyACM0", "/dev/ttyACM0\n"}) {
    auto fix = FixPortPermission(port, env_);
    ASSERT_FALSE(fix.ok()) << port;
    EXPECT_EQ(fix.error().code(), "request") << port;
  }
  EXPECT_TRUE(ports_tried_.empty());
  EXPECT_FALSE(fs::exists(root_ / "pkexec.argv"));
}

}  // namespace
}  // namespace device
