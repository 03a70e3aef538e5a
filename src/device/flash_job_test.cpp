#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/os_error.h"
#include "device/test_support.h"
#include "firmware/digest.h"

namespace device {
namespace {

using testing::Image;
using testing::Rig;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zedad-device-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

Request RequestFor(const std::string& path, const std::string& bytes,
                   const std::string& root = "") {
  Request r;
  r.Port = "/dev/ttyACM0";
  r.Image = path;
  r.SHA256 = firmware::Sha256Hex(bytes);
  r.Size = static_cast<int64_t>(bytes.size());
  r.BackupDir = root;
  return r;
}

struct ImageCase {
  const char* name;
  std::function<std::string()> bytes;
  std::function<void(Request&, const std::string&)> tweak;
  const char* code;
  const char* message;
};

TEST(ValidateImage, RefusesBadFilesInOrder) {
  TempDir dir;
  const std::string good = Image(0x20000);
  std::string other_chip = good;
  other_chip[12] = 9;
  std::string bad_sum = good;
  bad_sum[0x2F] ^= 1;  // inside the bootloader's checksum block
  const std::vector<ImageCase> cases = {
      {"empty", [] { return std::string(); }, nullptr, "image", "Firmware file is empty"},
      {"oversize", [] { return std::string(0x800001, '\xE9'); }, nullptr, "image",
       "Firmware is larger than the 8 MB AI Velmora flash"},
      {"size", [&] { return good; }, [](Request& r, const std::string&) { r.Size = 5; }, "checksum",
       "Firmware size does not match the catalog"},
      {"sha", [&] { return good; }, [](Request& r, const std::string&) { r.SHA256 = ""; },
       "checksum", "Firmware SHA-256 mismatch"},
      {"magic", [] { return std::string(64, 'x'); }, nullptr, "image", "Not an ESP firmware image"},
      {"chip", [&] { return other_chip; }, nullptr, "image_chip",
       "Firmware is not built for ESP32-C3 (chip id 0x0009)"},
      {"short", [&] { return good.substr(0, 20); }, nullptr, "image",
       "bootloader image is truncated"},
      {"segment", [&] { return good.substr(0, 40); }, nullptr, "image",
       "bootloader segment 0 is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes();
    Request r = RequestFor(dir.Write(c.name, bytes), bytes);
    if (c.tweak) c.tweak(r, bytes);
    auto got = validateImage(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
  Request missing = RequestFor(dir.path + "/nope.bin", good);
  auto got = validateImage(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "image");
  EXPECT_TRUE(got.error().message().find("no such file") != std::string::npos);
}

TEST(ValidateImage, AcceptsEdgeCases) {
  TempDir dir;
  const std::string full = Image(0x800000);
  Request r = RequestFor(dir.Write("full.bin", full), full);
  for (char& c : r.SHA256) c = static_cast<char>(std::toupper(c));
  r.Size = 0;
  auto got = validateImage(r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 0x800000u);
}

TEST(CheckBootloader, ChecksumRules) {
  std::vector<uint8_t> b(24, 0);
  b[0] = 0xE9;
  b[1] = 1;
  // One segment of 4 bytes; checksum lands at 36 - 36%16 + 15 = 47.
  std::vector<uint8_t> seg = {0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
  b.insert(b.end(), seg.begin(), seg.end());
  EXPECT_EQ(checkBootloader(b).message(), "bootloader checksum is missing");
  b.resize(48, 0);
  b[47] = 0xEF ^ 1 ^ 2 ^ 3 ^ 4;
  EXPECT_TRUE(checkBootloader(b).ok());
  b[47] ^= 0xFF;
  EXPECT_EQ(checkBootloader(b).message(), "bootloader checksum mismatch");
}

class FlashJob : public ::testing::Test {
 protected:
  Rig rig;
  TempDir dir;
};

TEST_F(FlashJob, InstallsAnImageAndCopiesTheIdentityAreaOnce) {
  sim::Card& card = rig.AddCard(testing::UsbCard());
  const std::string img = Image(0x358000);  // ends 8 KiB into the identity area
  const std::string root = dir.path + "/backups";
  Request req = RequestFor(dir.Write("play.bin", img), img, root);
  Runner runner = rig.runner();

  ASSERT_TRUE(runner.Flash(base::CancelToken(), req, rig.emit()).ok());
  EXPECT_EQ(rig.Stages(),
            (std::vector<std::string>{"connecting", "writing", "verifying", "resetting"}));
  EXPECT_TRUE(std::equal(img.begin(), img.end(), card.flash().begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  const Event* cid = rig.Find(EventType::kCardID);
  ASSERT_NE(cid, nullptr);
  EXPECT_EQ(cid->Status, "keys");
  EXPECT_TRUE(cid->Overwrite);
  const Event* id = rig.Find(EventType::kIdentified);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->MAC, testing::kCardMAC);
  EXPECT_EQ(id->Flash, "8MB");
  const Event* done = rig.Find(EventType::kComplete);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->Restarted);
  EXPECT_EQ(card.mode(), sim::Mode::kFirmware);

  const auto area = testing::KeysArea();
  const std::string sha = firmware::Sha256Hex(
      std::string_view(reinterpret_cast<const char*>(area.data()), area.size()));
  const std::string copy = root + "/cardid/58cf79123456/" + sha.substr(0, 16) + ".bin";
  std::ifstream in(copy, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved, std::string(area.begin(), area.end()));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  const auto first_mtime = st.st_mtim;

  // The card now holds the image's bytes in part of the area; put the keys
  // back and flash again: the same copy is found and left alone.
  std::copy(area.begin(), area.end(), card.flash().begin() + kCardIDOffset);
  rig.events.clear();
  ASSERT_TRUE(runner.Flash(base::CancelToken(), req, rig.emit()).ok());
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, first_mtime.tv_nsec);
  EXPECT_TRUE(rig.Logged("cardid backed up to " + copy));
}

TEST_F(FlashJob, SmallImageReadsNothingOfTheIdentityArea) {
  rig.AddCard(testing::UsbCard());
  const std::string img = Image(0x40000);
  Request req = RequestFor(dir.Write("small.bin", img), img, dir.path);
  ASSERT_TRUE(rig.runner().Flash(base::CancelToken(), req, rig.emit()).ok());
  EXPECT_EQ(rig.Find(EventType::kCardID), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/cardid"));
}

TEST_F(FlashJob, BackupGoesBackOnlyToItsOwnCard) {
  sim::Card& card = rig.AddCard(testing::UsbCard());
  const std::string img = Image(0x800000);
  Request req = RequestFor(dir.Write("backup.bin", img), img);
  req.ExpectMAC = "58-CF-79-12-34-57";
  auto err = rig.runner().Flash(base::CancelToken(), req, rig.emit());
  EXPECT_EQ(err.code(), "wrong_device");
  EXPECT_EQ(err.message(),
            "This backup belongs to 58-CF-79-12-34-57, but the connected device is "
            "58:cf:79:12:34:56");
  EXPECT_EQ(rig.Find(EventType::kCardID), nullptr);
  EXPECT_NE(card.flash()[0x20000], static_cast<uint8_t>(img[0x20000]));

  req.ExpectMAC = "58-CF-79-12-34-56";
  rig.events.clear();
  ASSERT_TRUE(rig.runner().Flash(base::CancelToken(), req, rig.emit()).ok());
  EXPECT_EQ(card.flash()[0x20000], static_cast<uint8_t>(img[0x20000]));
}

TEST_F(FlashJob, RefusalsBeforeAnyWrite) {
  const std::string img = Image(0x40000);
  Request req = RequestFor(dir.Write("x.bin", img), img);
  {
    Rig empty;
    auto err = empty.runner().Flash(base::CancelToken(), req, empty.emit());
    EXPECT_EQ(err.code(), "no_device");
    EXPECT_EQ(err.message(),
              "No device on /dev/ttyACM0. Plug in the AI Velmora, refresh the list and choose it "
              "again.");
    EXPECT_TRUE(empty.events.empty());
  }
  for (uint32_t mib : {4u, 64u}) {
    Rig r;
    sim::Card& card = r.AddCard(testing::UsbCard(mib));
    auto err = r.runner().Flash(base::CancelToken(), req, r.emit());
    EXPECT_EQ(err.code(), "flash_size");
    EXPECT_EQ(err.message(),
              "Flash size " + std::to_string(mib) + "MB is smaller than the 8 MB AI Velmora flash");
    EXPECT_EQ(r.Find(EventType::kIdentified), nullptr);
    EXPECT_EQ(card.flash()[0x20000], 0xFF);
  }
  {
    Rig r;
    auto cfg = testing::UsbCard();
    cfg.flash_crypt_cnt = 1;
    r.AddCard(cfg);
    auto err = r.runner().Flash(base::CancelToken(), req, r.emit());
    EXPECT_EQ(err.code(), "secure");
    EXPECT_EQ(err.message(), "Secure Boot or Flash Encryption is enabled on this device");
  }
  {
    Rig r;
    r.AddCard(testing::UsbCard());
    Runner run = r.runner();
    run.Connect = [](const std::string& path, const std::string&, int, LogFn) {
      return base::Result<std::unique_ptr<Device>>(base::OsError("open", path, EACCES));
    };
    auto err = run.Flash(base::CancelToken(), req, r.emit());
    EXPECT_EQ(err.code(), "port_permission");
    EXPECT_EQ(err.message().rfind("No permission to open /dev/ttyACM0. Install the .deb", 0), 0u);
  }
}

TEST_F(FlashJob, UnplugDuringWritingEndsInWrite) {
  sim::Card& card = rig.AddCard(testing::UsbCard());
  const std::string img = Image(0x100000);
  Request req = RequestFor(dir.Write("x.bin", img), img);
  auto err = rig.runner().Flash(base::CancelToken(), req, [&](const Event& e) {
    rig.events.push_back(e);
    if (e.Type == EventType::kStage && e.Stage == "writing") rig.hub.Detach(card);
  });
  EXPECT_EQ(err.code(), "write");
  EXPECT_EQ(err.message().rfind("Write failed: ", 0), 0u) << err.message();
  EXPECT_EQ(rig.Find(EventType::kComplete), nullptr);
}

TEST_F(FlashJob, StuckInRomStillCompletesWithTheReplugLine) {
  sim::Card& card = rig.AddCard(testing::UsbCard());
  card.faults().strap_stuck_low = true;
  const std::string img = Image(0x40000);
  Request req = RequestFor(dir.Write("x.bin", img), img);
  ASSERT_TRUE(rig.runner().Flash(base::CancelToken(), req, rig.emit()).ok());
  const Event* done = rig.Find(EventType::kComplete);
  ASSERT_NE(done, nullptr);
  EXPECT_FALSE(done->Restarted);
  EXPECT_TRUE(rig.Logged("Still in download mode; restarting with the watchdog"));
  EXPECT_TRUE(rig.Logged("The device is still in download mode after two resets"));
  EXPECT_TRUE(rig.Logged("The device did not restart by itself; unplug and replug USB"));
}

}  // namespace
}  // namespace device

namespace device {
namespace {

// Faults of the card or the line at each stage of a flash job: every one ends
// with the step's code and never with a "complete" event.
TEST(FlashJobFaults, EachStageEndsWithItsCode) {
  struct Case {
    const char* name;
    std::function<void(sim::Card&, testing::Rig&)> inject;
    const char* code;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"no answer", [](sim::Card& c, testing::Rig&) { c.faults().stall_from_frame = 0; }, "connect",
       "failed to connect to the chip"},
      {"stub never starts",
       [](sim::Card& c, testing::Rig&) { c.faults().stub_never_starts = true; }, "connect", ""},
      {"block refused",
       [](sim::Card& c, testing::Rig&) {
         c.faults().refuse_block_seq = 0;
         c.faults().refuse_block_times = -1;
       },
       "write", "Write failed: "},
      {"worn flash",
       [](sim::Card& c, testing::Rig&) {
         c.faults().erase_fails = true;
         std::fill(c.flash().begin(), c.flash().begin() + 0x40000, 0);
       },
       "write", "Write failed: "},
      {"garbage to host",
       [](sim::Card&, testing::Rig& r) {
         for (uint64_t i = 0; i < 4000; i += 3) r.hub.next_link_faults.corrupt_to_host.insert(i);
       },
       "connect", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Rig rig;
    sim::Card& card = rig.AddCard(testing::UsbCard());
    c.inject(card, rig);
    char tmpl[] = "/tmp/zedad-fault-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string img = testing::Image(0x40000);
    const std::string path = dir + "/x.bin";
    std::ofstream(path, std::ios::binary) << img;
    Request req;
    req.Port = "/dev/ttyACM0";
    req.Image = path;
    req.SHA256 = firmware::Sha256Hex(img);
    auto err = rig.runner().Flash(base::CancelToken(), req, rig.emit());
    EXPECT_EQ(codeOf(err), c.code) << err.message();
    EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << err.message();
    EXPECT_EQ(rig.Find(EventType::kComplete), nullptr);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace device
