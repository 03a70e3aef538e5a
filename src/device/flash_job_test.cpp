#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/os_error.h"
#include "device/listed_env.h"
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
  std::copy(area.begin(), area.end(), card.flash().begin() + testing::kAreaAt);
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

namespace device {
namespace {

using testing::kAreaAt;
using testing::kAreaSize;

// Every eFuse state the simulator burns: the card is written only when both
// secure boot and flash encryption are off.
TEST(FlashJobSecurity, EachEfuseStateOfARealCard) {
  for (const auto& state : testing::EfuseStates()) {
    SCOPED_TRACE(state.name);
    testing::Rig rig;
    auto cfg = testing::UsbCard();
    state.burn(cfg);
    sim::Card& card = rig.AddCard(cfg);
    TempDir dir;
    const std::string img = Image(0x40000);
    Request req = RequestFor(dir.Write("x.bin", img), img);
    auto err = rig.runner().Flash(base::CancelToken(), req, rig.emit());
    if (state.secure_boot || state.flash_encryption) {
      EXPECT_EQ(codeOf(err), "secure");
      EXPECT_EQ(err.message(), "Secure Boot or Flash Encryption is enabled on this device");
      EXPECT_EQ(card.flash()[0x20000], 0xFF);  // nothing written
      EXPECT_EQ(rig.Find(EventType::kIdentified), nullptr);
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(card.flash()[0x20000], static_cast<uint8_t>(img[0x20000]));
    }
  }
}

// A card at the job's own border (see testing::FakeCard), on a listed port.
class FlashAtTheBorder : public ::testing::Test {
 protected:
  FlashAtTheBorder() {
    env.list = []() -> Listing {
      return std::vector<Candidate>{{"/dev/ttyACM0", "jtag", 0x303A, 0x1001, ""}};
    };
    runner.Connect = card.connector();
  }
  // `arm` runs once the image file is on disk, just before the job starts.
  base::Error Flash(const std::string& img, const std::string& root = "",
                    const std::string& expect_mac = "", const std::function<void()>& arm = {}) {
    Request req = RequestFor(dir.Write("image.bin", img), img, root);
    req.ExpectMAC = expect_mac;
    events.clear();
    if (arm) arm();
    return runner.Flash(base::CancelToken(), req, [this](const Event& e) { events.push_back(e); });
  }
  const Event* Find(EventType type) const {
    for (const auto& e : events) {
      if (e.Type == type) return &e;
    }
    return nullptr;
  }
  bool Logged(const std::string& prefix) const {
    for (const auto& e : events) {
      if (e.Type == EventType::kLog && e.Message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  void PutArea(const std::vector<uint8_t>& area) {
    std::copy(area.begin(), area.end(), card.flash.begin() + kAreaAt);
  }
  static std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
  // The file name the area's copy gets: 16 hex digits of its SHA-256.
  static std::string CopyName(const std::vector<uint8_t>& area) {
    return firmware::Sha256Hex(Text(area)).substr(0, 16) + ".bin";
  }

  TempDir dir;
  testing::FakeCard card;
  testing::ListedEnv env;
  Runner runner{env};
  std::vector<Event> events;
};

TEST_F(FlashAtTheBorder, TheFinalVerifyComparesTheCardsDigest) {
  const std::string img = Image(0x40000);
  const std::string right = base::HexLower(firmware::Md5(img));
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::function<base::Result<std::string>(uint32_t, uint32_t)> md5;
    const char* message;  // "" when the job completes
  } cases[] = {
      {"wrong digest", [](uint32_t, uint32_t) { return std::string(32, '0'); },
       "verify at 0x0 failed: the flash does not match"},
      {"digest of the wrong length", [&](uint32_t, uint32_t) { return right.substr(0, 31); },
       "verify at 0x0 failed: the flash does not match"},
      {"no answer",
       [](uint32_t, uint32_t) -> base::Result<std::string> {
         return base::Error::New("timed out waiting for the chip");
       },
       "verify at 0x0: timed out waiting for the chip"},
      {"upper case", [&](uint32_t, uint32_t) { return upper; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    card.md5 = [&](uint32_t off, uint32_t size) {
      asked.emplace_back(off, size);
      return c.md5(off, size);
    };
    auto err = Flash(img);
    EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x40000}}));
    if (*c.message == 0) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_NE(Find(EventType::kComplete), nullptr);
      continue;
    }
    EXPECT_EQ(codeOf(err), "write");
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(Find(EventType::kComplete), nullptr);
  }
}

TEST_F(FlashAtTheBorder, UnconfirmedSecurityIsARefusal) {
  card.security_error = "failed to read register (status 01 05)";
  auto err = Flash(Image(0x40000));
  EXPECT_EQ(codeOf(err), "secure");
  EXPECT_EQ(err.message(),
            "Could not confirm the security settings: failed to read register (status 01 05)");
  EXPECT_EQ(card.writes, 0);
  for (const SecurityState s : {SecurityState{true, false}, SecurityState{false, true}}) {
    card.security_error.clear();
    card.security = s;
    err = Flash(Image(0x40000));
    EXPECT_EQ(codeOf(err), "secure");
    EXPECT_EQ(card.writes, 0);
  }
}

TEST_F(FlashAtTheBorder, FlashSizesAndABackupsLength) {
  const std::string img = Image(0x40000);
  const std::pair<uint32_t, const char*> sizes[] = {
      {0, "Flash size unknown is smaller than the 8 MB AI Velmora flash"},
      {0x400000, "Flash size 4MB is smaller than the 8 MB AI Velmora flash"},
      {0x7FF000, "Flash size 8188KB is smaller than the 8 MB AI Velmora flash"},
      {0x800000, ""},
      {0xC00000, "Flash size 12MB is smaller than the 8 MB AI Velmora flash"},
      {0x1000000, ""},
      {0x2000000, ""},
      {0x4000000, "Flash size 64MB is smaller than the 8 MB AI Velmora flash"},
  };
  for (const auto& [size, message] : sizes) {
    SCOPED_TRACE(size);
    card.flash_size = size;
    auto err = Flash(img);
    if (*message == 0) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    EXPECT_EQ(codeOf(err), "flash_size");
    EXPECT_EQ(err.message(), message);
  }
  // A backup goes back only onto a flash of exactly its own length.
  card.flash_size = 0x1000000;
  const std::string whole = Image(0x800000);
  const int writes = card.writes;
  auto err = Flash(whole, "", testing::kCardMAC);
  EXPECT_EQ(codeOf(err), "image");
  EXPECT_EQ(err.message(), "The backup is 8388608 bytes but the device flash is 16777216 bytes");
  EXPECT_EQ(card.writes, writes);
  card.flash_size = 0x800000;
  EXPECT_TRUE(Flash(whole, "", testing::kCardMAC).ok());
}

// Where the identity area begins decides whether it is read at all.
TEST_F(FlashAtTheBorder, OnlyAnImagePastTheAreasStartReadsIt) {
  PutArea(testing::KeysArea());
  std::vector<std::pair<uint32_t, uint32_t>> reads;
  card.on_read = [&](uint32_t off, uint32_t size) { reads.emplace_back(off, size); };
  ASSERT_TRUE(Flash(Image(0x356000), dir.path).ok());
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(Find(EventType::kCardID), nullptr);

  PutArea(testing::KeysArea());
  ASSERT_TRUE(Flash(Image(0x356001), dir.path).ok());
  EXPECT_EQ(reads, (std::vector<std::pair<uint32_t, uint32_t>>{{0x356000, 0x4000}}));
  const Event* cid = Find(EventType::kCardID);
  ASSERT_NE(cid, nullptr);
  EXPECT_EQ(cid->Status, "keys");
  EXPECT_TRUE(cid->Overwrite);
  EXPECT_TRUE(
      std::filesystem::exists(dir.path + "/cardid/58cf79123456/" + CopyName(testing::KeysArea())));

  // An image that ends inside the area changes it even where its bytes are
  // the card's own: the write erases whole sectors.
  std::filesystem::remove_all(dir.path + "/cardid");
  std::string partial = Image(0x358000);
  const auto keys = testing::KeysArea();
  std::copy(keys.begin(), keys.begin() + 0x2000, partial.begin() + kAreaAt);
  PutArea(keys);
  ASSERT_TRUE(Flash(partial, dir.path).ok());
  ASSERT_NE(Find(EventType::kCardID), nullptr);
  EXPECT_TRUE(Find(EventType::kCardID)->Overwrite);
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/cardid/58cf79123456/" + CopyName(keys)));
}

TEST_F(FlashAtTheBorder, OnlyAnESP32C3) {
  for (const char* chip : {"ESP32-S3", "ESP32-C2", "ESP32"}) {
    card.chip = chip;
    auto err = Flash(Image(0x40000));
    EXPECT_EQ(codeOf(err), "wrong_chip");
    EXPECT_EQ(err.message(), std::string("Detected ") + chip + "; AI Velmora uses ESP32-C3");
  }
  EXPECT_EQ(card.writes, 0);
}

// The write goes on only once the keys it replaces are saved; a blank area,
// one the image leaves as it is and one saved before are not held up.
TEST_F(FlashAtTheBorder, KeysAreNeverOverwrittenWithoutACopy) {
  const std::string root = dir.path + "/backups";
  const std::string copies = root + "/cardid/58cf79123456";
  const auto keys = testing::KeysArea();
  // A file size limit fails a write as a full disk would, even for root.
  struct DiskLimit {
    struct rlimit saved {};
    void (*handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    DiskLimit() { ::getrlimit(RLIMIT_FSIZE, &saved); }
    ~DiskLimit() {
      Lift();
      ::signal(SIGXFSZ, handler);
    }
    void Impose() {
      struct rlimit tiny = saved;
      tiny.rlim_cur = 8;
      ::setrlimit(RLIMIT_FSIZE, &tiny);
    }
    void Lift() { ::setrlimit(RLIMIT_FSIZE, &saved); }
  } disk;
  struct Breaker {
    const char* name;
    std::function<void()> set;    // makes the copy impossible
    std::function<void()> unset;  // puts things back
  };
  const std::vector<Breaker> breakers = {
      {"a file where the folder goes",
       [&] {
         std::filesystem::create_directories(root);
         std::ofstream(root + "/cardid") << "x";
       },
       [&] { std::filesystem::remove_all(root); }},
      {"a folder where the copy goes",
       [&] { std::filesystem::create_directories(copies + "/" + CopyName(keys) + "/inner"); },
       [&] { std::filesystem::remove_all(root); }},
      {"the disk is full", [&] { disk.Impose(); },
       [&] {
         disk.Lift();
         std::filesystem::remove_all(root);
       }},
      {"the area cannot be read",
       [&] {
         card.on_read = [&](uint32_t off, uint32_t) {
           if (off == kAreaAt) card.closed = true;
         };
       },
       [&] {
         card.on_read = nullptr;
         card.closed = false;
       }},
  };
  for (const auto& b : breakers) {
    SCOPED_TRACE(b.name);
    PutArea(keys);
    const int writes = card.writes;
    auto err = Flash(Image(0x358000), root, "", b.set);
    b.unset();
    EXPECT_EQ(codeOf(err), "cardid_backup");
    EXPECT_EQ(err.message().rfind("Could not keep a copy of the device's cardid identity area, "
                                  "so nothing was written: ",
                                  0),
              0u)
        << err.message();
    EXPECT_EQ(card.writes, writes);
    EXPECT_EQ(Text(std::vector<uint8_t>(card.flash.begin() + kAreaAt,
                                        card.flash.begin() + kAreaAt + kAreaSize)),
              Text(keys));
    EXPECT_TRUE(Logged("Could not back up cardid: "));
    EXPECT_EQ(Find(EventType::kCardID), nullptr);
  }

  // Nothing to save: a blank area, or one the image keeps byte for byte.
  for (const Breaker* b : {&breakers[0], &breakers[2]}) {
    SCOPED_TRACE(b->name);
    PutArea(std::vector<uint8_t>(kAreaSize, 0xFF));
    auto err = Flash(Image(0x358000), root, "", b->set);
    b->unset();
    EXPECT_TRUE(err.ok()) << err.message();
    ASSERT_NE(Find(EventType::kCardID), nullptr);
    EXPECT_EQ(Find(EventType::kCardID)->Status, "blank_ff");

    PutArea(keys);
    std::string own = Image(0x800000);
    std::copy(keys.begin(), keys.end(), own.begin() + kAreaAt);
    err = Flash(own, root, "", b->set);
    b->unset();
    EXPECT_TRUE(err.ok()) << err.message();
    ASSERT_NE(Find(EventType::kCardID), nullptr);
    EXPECT_FALSE(Find(EventType::kCardID)->Overwrite);
  }

  // Saved before: the copy is there with these bytes, so the full disk does
  // not matter. A copy that no longer holds them is written again.
  PutArea(keys);
  ASSERT_TRUE(Flash(Image(0x358000), root).ok());
  const std::string copy = copies + "/" + CopyName(keys);
  ASSERT_EQ(*base::ReadFile(copy), Text(keys));
  PutArea(keys);
  auto err = Flash(Image(0x358000), root, "", [&] { disk.Impose(); });
  disk.Lift();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(Logged("cardid backed up to " + copy));

  std::ofstream(copy, std::ios::trunc) << "damaged";
  PutArea(keys);
  ASSERT_TRUE(Flash(Image(0x358000), root).ok());
  EXPECT_EQ(*base::ReadFile(copy), Text(keys));
}

// Card A's whole-flash backup, picked as a file and flashed onto card B,
// would give B the identity of A.
TEST_F(FlashAtTheBorder, AnotherCardsIdentityIsRefused) {
  const std::string root = dir.path + "/backups";
  // Card A, backed up by the backup job.
  testing::FakeCard a;
  a.mac = "58:cf:79:aa:aa:aa";
  const std::string a_image = Image(0x800000);
  std::copy(a_image.begin(), a_image.end(), a.flash.begin());
  const auto a_keys = testing::KeysArea("secret-of-a");
  std::copy(a_keys.begin(), a_keys.end(), a.flash.begin() + kAreaAt);
  Runner a_runner(env);
  a_runner.Connect = a.connector();
  Request backup;
  backup.Command = "backup";
  backup.Port = "/dev/ttyACM0";
  backup.BackupDir = root;
  std::string a_backup;
  ASSERT_TRUE(a_runner
                  .Restore(
                      base::CancelToken(), backup,
                      [&](const Event& e) {
                        if (e.Type == EventType::kComplete) a_backup = e.File;
                      },
                      base::CancelToken())
                  .ok());
  auto a_bytes = base::ReadFile(a_backup);
  ASSERT_TRUE(a_bytes.ok());
  Request picked = RequestFor(a_backup, *a_bytes, root);

  // Onto card B, a simulated card with keys of its own.
  {
    testing::Rig rig;
    sim::Card& b = rig.AddCard(testing::UsbCard());
    const std::vector<uint8_t> before = b.flash();
    auto err = rig.runner().Flash(base::CancelToken(), picked, rig.emit());
    EXPECT_EQ(codeOf(err), "wrong_device");
    EXPECT_EQ(err.message(),
              "This image carries the cardid identity of another device; it would replace the "
              "identity of 58:cf:79:12:34:56");
    EXPECT_TRUE(b.flash() == before);
    EXPECT_EQ(rig.Find(EventType::kCardID), nullptr);
  }
  // Back onto A itself, picked the same way: the same identity.
  {
    Runner again(env);
    again.Connect = a.connector();
    EXPECT_TRUE(again.Flash(base::CancelToken(), picked, [](const Event&) {}).ok());
  }
  // A card with no identity of its own, or another one written back as its
  // own backup (matched by MAC), is not refused.
  PutArea(std::vector<uint8_t>(kAreaSize, 0xFF));
  EXPECT_TRUE(Flash(*a_bytes, root).ok());
  PutArea(testing::KeysArea("provisioned-later"));
  EXPECT_TRUE(Flash(*a_bytes, root, testing::kCardMAC).ok());
  EXPECT_TRUE(std::filesystem::exists(root + "/cardid/58cf79123456/" +
                                      CopyName(testing::KeysArea("provisioned-later"))));

  // An image that ends inside the area with another identity in its part.
  PutArea(testing::KeysArea());
  std::string partial = Image(0x358000);
  const auto other = testing::KeysArea("another");
  std::copy(other.begin(), other.begin() + 0x2000, partial.begin() + kAreaAt);
  const int writes = card.writes;
  auto err = Flash(partial, root);
  EXPECT_EQ(codeOf(err), "wrong_device");
  EXPECT_EQ(card.writes, writes);
}

}  // namespace
}  // namespace device
