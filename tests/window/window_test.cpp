// The real program in its real window: Xvfb started here, the program's own
// web view driven through WebKitWebDriver, the file dialogs typed into with
// the keyboard (xdotool), and the window looked at through X the way a
// window manager sees it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/json.h"
#include "window/rig.h"

namespace window_test {
namespace {

namespace fs = std::filesystem;

constexpr char kTitle[] = "AI Velmora 玩法社区";
constexpr char kBusyTitle[] = "正在操作设备 / Device busy";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zedad-window-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    x_ = std::make_unique<XView>(xvfb_.display());
    // A desktop of our own: the system browser is a recorder that writes
    // the addresses it is given to a file, and nothing the program or the
    // toolkit stores lands in the real home folder.
    fs::create_directories(root_ / "home" / ".config");
    fs::create_directories(root_ / "home" / ".local/share/applications");
    const fs::path recorder = root_ / "browser.sh";
    Spit(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root_ / "opened").string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    Spit(root_ / "home/.local/share/applications/zedad-test-browser.desktop",
         "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
             " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    Spit(root_ / "home/.config/mimeapps.list",
         "[Default Applications]\nx-scheme-handler/http=zedad-test-browser.desktop\n"
         "x-scheme-handler/https=zedad-test-browser.desktop\n");
    env_ = {"HOME=" + (root_ / "home").string(),
            "XDG_CONFIG_HOME=" + (root_ / "home/.config").string(),
            "XDG_DATA_HOME=" + (root_ / "home/.local/share").string(),
            "XDG_CACHE_HOME=" + (root_ / "home/.cache").string(),
            // No session bus here: nothing may wait for one.
            "NO_AT_BRIDGE=1", "GTK_A11Y=none", "DBUS_SESSION_BUS_ADDRESS=disabled:",
            "LANG=C.UTF-8"};
  }

  void TearDown() override {
    driver_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts `binary` under the driver and waits for its window.
  XView::Window Start(const std::string& binary, const std::vector<std::string>& args) {
    driver_ = std::make_unique<Driver>(xvfb_.display(), env_);
    EXPECT_TRUE(driver_->NewSession(binary, args));
    auto w = x_->WaitMapped(kTitle);
    EXPECT_TRUE(w.has_value()) << driver_->Output().Output();
    return w.value_or(XView::Window{});
  }

  XView::Window StartProgram() {
    return Start(ZEDAD_PROGRAM, {"-automation", "-state-dir", (root_ / "state").string()});
  }

  std::vector<std::string> Opened() {
    std::vector<std::string> out;
    std::istringstream in(Slurp(root_ / "opened"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Calls a picker route from the page and answers its dialog with `keys`:
  // entries are typed as text, except "key:A B" entries, whose keys are
  // pressed in one go. A path typed into the location entry may raise its
  // completion list, which takes the first Return; a second one then answers
  // the dialog, or, when the first already did, lands harmlessly in the main
  // window.
  //
  // On a loaded machine the X server can drop a keystroke, and GTK then
  // keeps the dialog open on a path that does not exist. Such a dialog is
  // cancelled and the whole pick tried again; the answer that counts is the
  // one of a dialog that closed on the keys it was given.
  std::pair<int, std::string> Pick(const std::string& route, const std::string& dialog_title,
                                   const std::vector<std::string>& keys) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
      auto call = std::async(std::launch::async, [&] { return driver_->PageFetch("POST", route); });
      auto dialog = x_->WaitMapped(dialog_title);
      EXPECT_TRUE(dialog.has_value()) << "no dialog titled " << dialog_title;
      if (!dialog) return {-1, ""};
      for (const auto& k : keys) {
        if (k.rfind("key:", 0) == 0) {
          EXPECT_TRUE(KeysInto(xvfb_.display(), dialog->id, k.substr(4)));
        } else {
          EXPECT_TRUE(TypeInto(xvfb_.display(), dialog->id, k));
        }
      }
      if (call.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return call.get();
      if (attempt == kAttempts) {
        ADD_FAILURE() << "dialog " << dialog_title << " still open after " << kAttempts << " tries";
        KeysInto(xvfb_.display(), dialog->id, "Escape");
        EXPECT_EQ(call.wait_for(kWait), std::future_status::ready);
        return call.get();
      }
      // Close the dialog (a completion list may take the first Escape) and
      // wait for the route's cancelled answer before trying again.
      KeysInto(xvfb_.display(), dialog->id, "Escape");
      if (call.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        KeysInto(xvfb_.display(), dialog->id, "Escape");
      }
      EXPECT_EQ(call.wait_for(kWait), std::future_status::ready);
      auto [status, body] = call.get();
      EXPECT_EQ(status, 200) << body;
      EXPECT_TRUE(x_->WaitGone(dialog_title));
    }
  }

  fs::path root_;
  Xvfb xvfb_;
  std::unique_ptr<XView> x_;
  std::vector<std::string> env_;
  std::unique_ptr<Driver> driver_;
};

// The window as the desktop sees it, and its pages coming through the
// request gate with no socket listening for them.
TEST_F(WindowTest, PagesComeThroughTheGateWithNoListener) {
  XView::Window w = StartProgram();
  EXPECT_EQ(w.title, kTitle);
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 980);
  EXPECT_EQ(w.min_height, 680);

  EXPECT_EQ(driver_->Call("GET", "/url"), "zedad://app/");
  EXPECT_EQ(driver_->Exec("return document.querySelector('meta[name=\"vezev-native\"]').content"),
            "true");
  base::Json state = driver_->State();
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["native"], true);
  EXPECT_EQ(state["version"], "0.8.0");
  // Below the page's content the pixels are the window's background colour.
  EXPECT_EQ(x_->Pixel(w.id, w.width - 4, w.height - 4), 0x0c0c0du);

  // The gate: the token is needed, bodies arrive whole, answers keep the
  // gate's headers.
  auto [forbidden, text] = driver_->PageFetch("GET", "/api/state", "", /*token=*/false);
  EXPECT_EQ(forbidden, 403);
  EXPECT_EQ(text, "Forbidden\n");
  auto [set, reply] = driver_->PageFetch("POST", "/api/settings", R"({"language":"en"})");
  EXPECT_EQ(set, 200);
  EXPECT_EQ(reply, "{\"ok\":true}\n");
  EXPECT_EQ(driver_->State()["language"], "en");
  const std::string big(2 << 20, 'x');
  auto [too_large, why] = driver_->PageFetch("POST", "/api/settings", big);
  EXPECT_EQ(too_large, 400);
  EXPECT_NE(why.find("too large"), std::string::npos) << why;
  EXPECT_EQ(driver_->Exec(R"js(
      return fetch('/index.html', {method: 'HEAD'}).then(r => [r.status,
          r.headers.get('Content-Security-Policy') !== null, r.headers.get('X-Content-Type-Options')]);
    )js"),
            base::Json::array({200, true, "nosniff"}));

  // No socket listens for the pages: the program's only listener is the
  // inspector port the driver asked for, and its web processes have none.
  const pid_t program = driver_->ProgramPid();
  ASSERT_GT(program, 0);
  std::string environ_text = Slurp("/proc/" + std::to_string(program) + "/environ");
  size_t at = environ_text.find("WEBKIT_INSPECTOR_SERVER=");
  ASSERT_NE(at, std::string::npos);
  std::string inspector = environ_text.substr(at + 24, environ_text.find('\0', at) - at - 24);
  const int inspector_port = std::stoi(inspector.substr(inspector.rfind(':') + 1));
  EXPECT_EQ(ListeningPorts(program), std::set<int>{inspector_port});
  const auto helpers = Descendants(program);
  EXPECT_FALSE(helpers.empty());
  for (pid_t p : helpers) EXPECT_TRUE(ListeningPorts(p).empty()) << "process " << p;

  // A quit request with no job running ends the program by itself.
  ASSERT_TRUE(KeysInto(xvfb_.display(), w.id, "ctrl+q"));
  EXPECT_TRUE(x_->WaitGone(kTitle));
  EXPECT_TRUE(WaitFor([&] { return ::kill(program, 0) != 0 || Descendants(program).empty(); }));
}

// The view never leaves the program's pages: scripted moves, new windows and
// local files get nothing; a web link the user clicks opens in the system
// browser.
TEST_F(WindowTest, OtherOriginsNeverLoadInsideTheWindow) {
  StartProgram();
  driver_->Exec(R"js(
      window.stayed = 'here';
      const a = document.createElement('a');
      a.id = 'out'; a.href = 'https://vezev.velmora.ai/v/community-1/'; a.textContent = 'site';
      a.target = '_blank';
      const b = document.createElement('a');
      b.id = 'file'; b.href = 'file:///etc/passwd'; b.textContent = 'file';
      document.body.prepend(a, b);
    )js");
  // Scripted: no user gesture, so not even the system browser gets them.
  driver_->Exec("location.href = 'https://evil.example/moved'");
  driver_->Exec("window.open('https://evil.example/popup')");
  driver_->Exec("location.href = 'file:///etc/passwd'");
  driver_->Exec("document.getElementById('out').click()");
  // Clicked by the user: the file link does nothing, the web link goes out.
  base::Json file = driver_->Call("POST", "/element", {{"using", "css selector"}, {"value", "#file"}});
  base::Json out = driver_->Call("POST", "/element", {{"using", "css selector"}, {"value", "#out"}});
  ASSERT_TRUE(file.is_object() && out.is_object());
  const std::string ref = "element-6066-11e4-a52e-4f735466cecf";
  driver_->Call("POST", "/element/" + file[ref].get<std::string>() + "/click", base::Json::object());
  driver_->Call("POST", "/element/" + out[ref].get<std::string>() + "/click", base::Json::object());
  ASSERT_TRUE(WaitFor([&] { return !Opened().empty(); })) << driver_->Output().Output();
  // Every attempt above was decided before the click that reached the browser.
  EXPECT_EQ(Opened(), std::vector<std::string>{"https://vezev.velmora.ai/v/community-1/"});
  EXPECT_EQ(driver_->Call("GET", "/url"), "zedad://app/");
  EXPECT_EQ(driver_->Exec("return window.stayed"), "here");
  EXPECT_EQ(driver_->Call("GET", "/window/handles").size(), 1u);
  EXPECT_EQ(x_->Find(kTitle).size(), 1u);
}

// The pickers answered from the keyboard: paths with spaces, Chinese and
// quotes come back byte for byte, a cancelled dialog gives an empty path, and
// the folder picker opens in the folder that holds the current library.
TEST_F(WindowTest, PickersAnsweredFromTheKeyboard) {
  const fs::path odd = root_ / "固件 a 'b' \"c\"";
  fs::create_directories(odd / "库 新");
  const fs::path firmware = odd / "fw 固件 \"1\".bin";
  Spit(firmware, "x");
  const fs::path picture = odd / "图 'p'.png";
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  Spit(picture, png);
  StartProgram();

  auto [s1, chosen] = Pick("/api/file/choose", "选择固件文件 / Choose a firmware file",
                           {"key:ctrl+l", firmware.string(), "key:Return Return"});
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(base::ParseJson(chosen)->value("path", "?"), firmware.string());

  auto [s2, cancelled] = Pick("/api/file/choose", "选择固件文件 / Choose a firmware file",
                              {"key:Escape"});
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(cancelled, "{\"path\":\"\"}\n");

  auto [s3, image] = Pick("/api/image/choose", "选择图片 / Choose a picture",
                          {"key:ctrl+l", picture.string(), "key:Return Return"});
  EXPECT_EQ(s3, 200);
  auto img = base::ParseJson(image);
  ASSERT_TRUE(img.ok()) << image;
  EXPECT_EQ(img->value("name", "?"), picture.filename().string());
  EXPECT_EQ(img->value("data", "?"), base::Base64Encode(png));

  // With the library in odd/库 新, the dialog opens in odd: a name typed
  // relative to where it opened picks the sibling folder.
  fs::create_directories(odd / "兄弟 \"s\"");
  auto [s4, set] = driver_->PageFetch(
      "POST", "/api/library/set", base::EncodeCompact(base::Json{{"dir", (odd / "库 新").string()}}));
  ASSERT_EQ(s4, 200) << set;
  auto [s5, dir] = Pick("/api/library/choose", "选择玩法存储目录 / Choose library folder",
                        {"key:ctrl+l", "兄弟 \"s\"", "key:Return Return"});
  EXPECT_EQ(s5, 200);
  EXPECT_EQ(base::ParseJson(dir)->value("dir", "?"), (odd / "兄弟 \"s\"").string());
}

// Closing and quitting while a device job runs: the close button shows the
// busy dialog and the window stays, a quit request is ignored; after the
// job, closing quits, and a sync running then is cancelled on the way out.
TEST_F(WindowTest, CloseGuardDuringAJobThenQuit) {
  const fs::path control = root_ / "control";
  ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0);
  XView::Window w = Start(ZEDAD_HARNESS_SERVER,
                          {"-window", "-automation", "-plays", "3", "-root",
                           (root_ / "work").string(), "-control", control.string()});
  ASSERT_NE(w.id, 0u);
  std::ofstream commands(control);
  auto command = [&](const std::string& line) {
    commands << line << std::endl;
    return driver_->Output().WaitLine("harness: " + line).has_value();
  };

  // A factory restore whose card line is held: the job stays running.
  ASSERT_TRUE(command("hold"));
  auto [started, body] = driver_->PageFetch("POST", "/api/restore/start", R"({"fullBackup":false})");
  ASSERT_EQ(started, 200) << body;
  ASSERT_TRUE(WaitFor([&] { return driver_->State()["flash"]["active"] == true; }));

  x_->Close(w.id);
  EXPECT_TRUE(driver_->Output().WaitLine("close refused: a device job is running"));
  auto busy = x_->WaitMapped(kBusyTitle);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(x_->Find(kTitle).size(), 1u);
  ASSERT_TRUE(KeysInto(xvfb_.display(), busy->id, "Return"));
  ASSERT_TRUE(x_->WaitGone(kBusyTitle));

  ASSERT_TRUE(KeysInto(xvfb_.display(), w.id, "ctrl+q"));
  EXPECT_TRUE(driver_->Output().WaitLine("quit refused: a device job is running"));
  EXPECT_EQ(x_->Find(kTitle).size(), 1u);

  // The job ends; a sync that can never finish is then running.
  ASSERT_TRUE(command("release"));
  driver_->PageFetch("POST", "/api/restore/cancel");
  ASSERT_TRUE(WaitFor([&] { return driver_->State()["flash"]["active"] == false; }));
  ASSERT_TRUE(command("stall /"));
  const std::string library = (root_ / "work" / "library").string();
  ASSERT_EQ(driver_->PageFetch("POST", "/api/library/set",
                               base::EncodeCompact(base::Json{{"dir", library}}))
                .first,
            200);
  ASSERT_EQ(driver_->PageFetch("POST", "/api/sync/start").first, 200);
  ASSERT_TRUE(WaitFor([&] {
    base::Json phase = driver_->State()["sync"]["phase"];
    return phase.is_string() && phase != "idle";
  }));

  // Closing now quits; the shutdown cancels the sync.
  x_->Close(w.id);
  auto end = driver_->Output().WaitLine("{\"exit\":");
  ASSERT_TRUE(end.has_value()) << driver_->Output().Output();
  EXPECT_EQ(*end, R"({"exit":"quit","sync":"cancelled","job":false})");
  EXPECT_TRUE(x_->WaitGone(kTitle));
}

}  // namespace
}  // namespace window_test
