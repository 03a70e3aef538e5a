/*
 * Tests the timeout and size-name arithmetic, the per-block decompressed counts, and the loader's
 * flash operations. Most tests drive a SimRig over the simulated card with injected faults. Two
 * ReadFlash tests instead feed a ScriptPort a fixed stream of SLIP frames and check the exact
 * bytes the loader writes back. The round-trip test runs the whole sequence and compares the flash
 * byte for byte.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>

#include "esp/test_support.h"

namespace esp {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 70904 + 4096 = 75000 bytes at 40 s is exactly 3e9 ns. One byte less falls just under and is
// clamped up.
TEST(Timeouts, SizeScaledFigures) {
  struct Case {
    Duration per_mb;
    uint64_t bytes;
    Duration want;
  } cases[] = {
      {seconds(40), 1048576 + 4096, Duration(42106880000)},  // 1 MiB of zeros in one block
      {seconds(40), 70904 + 4096, seconds(3)},
      {seconds(40), 70903 + 4096, seconds(3)},        // lower bound
      {seconds(8), 8u << 20, Duration(67108864000)},  // MD5 of 8 MiB
      {seconds(8), 64u << 20, seconds(240)},          // not 536.9 s
      {seconds(40), 0, seconds(3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampTimeout(timeoutPerMB(c.per_mb, c.bytes)), c.want) << c.bytes;
  }
  EXPECT_EQ(timeoutPerMB(seconds(8), 64u << 20), Duration(536870912000));
}

// 0x180000 is 1.5 MiB, not an exact multiple, so it prints in KB.
TEST(SizeName, Table) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{8 << 20, "8MB"}, {0x300000, "3MB"}, {0x180000, "1536KB"}, {0, ""},
               {-5, ""},         {1023, "0KB"},     {1 << 20, "1MB"},     {64 << 20, "64MB"}};
  for (const auto& c : cases) EXPECT_EQ(SizeName(c.n), c.want) << c.n;
}

// Uses the same level-9 zlib call as Deflate9, so the block boundaries match what WriteFlash
// sends.
Bytes Compress(const Bytes& data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
  out.resize(n);
  return out;
}

// Mixed content: text-like runs, repeats and noise, like a firmware image.
Bytes Realistic(size_t size, uint32_t seed) {
  // Seeded, so each seed yields the same bytes on every run. The three run kinds mix noise with
  // highly compressible content.
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    switch (rng() % 3) {
      case 0:
        for (int i = 0; i < 64 && out.size() < size; ++i)
          out.push_back(static_cast<uint8_t>(rng()));
        break;
      case 1:
        for (int i = 0; i < 200 && out.size() < size; ++i) out.push_back("velmora card "[i % 13]);
        break;
      default:
        for (int i = 0; i < 96 && out.size() < size; ++i)
          out.push_back(static_cast<uint8_t>(rng() % 4));
    }
  }
  return out;
}

// Requires one count per 16 KiB compressed block, a non-decreasing sequence and a last value equal
// to the input size.
TEST(UncompressedPerBlock, CountsGrowToTheTotal) {
  const Bytes data = Realistic(300000, 1);
  const Bytes z = Compress(data);
  auto counts = uncompressedPerBlock(z, 0x4000);
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  ASSERT_EQ(counts->size(), (z.size() + 0x3FFF) / 0x4000);
  for (size_t i = 1; i < counts->size(); ++i) EXPECT_LE((*counts)[i - 1], (*counts)[i]);
  EXPECT_EQ(counts->back(), data.size());
  // A block cannot have produced more than the bytes it decodes to.
  z_stream zs{};
  ASSERT_EQ(inflateInit(&zs), Z_OK);
  Bytes out(data.size());
  zs.next_in = const_cast<Bytef*>(z.data());
  // Inflates only the first block's input to see what it alone yields. The bounds allow one
  // 4096-byte chunk more and two less, since counts are sampled only between inflate calls.
  zs.avail_in = 0x4000;
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_SYNC_FLUSH);
  const uint64_t from_first_block = zs.total_out;
  inflateEnd(&zs);
  EXPECT_LE((*counts)[0], from_first_block + 4096);
  EXPECT_GE((*counts)[0] + 4096 * 2, from_first_block);
}

// 1 MiB of zeros compresses to under 16 KiB, so a single count covers the whole output.
TEST(UncompressedPerBlock, ZerosFitOneBlock) {
  const Bytes z = Compress(Bytes(1 << 20, 0));
  auto counts = uncompressedPerBlock(z, 0x4000);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, std::vector<uint64_t>{1 << 20});
}

// Half a stream runs out of input before its end, which must be an error rather than a short list
// of counts.
TEST(UncompressedPerBlock, TruncatedStreamFails) {
  Bytes z = Compress(Realistic(100000, 2));
  z.resize(z.size() / 2);
  EXPECT_FALSE(uncompressedPerBlock(z, 0x4000).ok());
}

TEST(WriteFlash, NeedsTheStub) {
  SimRig rig;
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
  auto err = rig.loader->WriteFlash({{0x1000, Bytes(10, 1)}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "writing flash needs the flasher stub");
  auto read = rig.loader->ReadFlash(0, 16);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "reading flash needs the flasher stub");
}

// The unchanged byte counter shows the size check ran before any command was sent.
TEST(WriteFlash, RefusesDataBeyondTheFlashBeforeAnyCommand) {
  SimRig rig;
  ASSERT_FALSE(rig.UpToStub());
  const auto sent = rig.port->link().bytes_to_chip();
  auto err = rig.loader->WriteFlash({{0x1000, Bytes(16, 1)}, {0x7F0000, Bytes(0x20000, 1)}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "data at 0x7f0000 does not fit in the 8MB flash");
  EXPECT_EQ(rig.port->link().bytes_to_chip(), sent);
}

// The third attempt succeeds, the data lands byte-exact, and one log line appears per refusal.
TEST(WriteFlash, BlockRefusedTwiceThenAccepted) {
  SimRig rig;
  ASSERT_FALSE(rig.UpToStub());
  rig.card.faults().refuse_block_seq = 0;
  rig.card.faults().refuse_block_times = 2;
  const Bytes data = Realistic(50000, 3);
  ASSERT_FALSE(rig.loader->WriteFlash({{0x20000, data}}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.card.flash().begin() + 0x20000));
  int retries = 0;
  for (const auto& l : rig.log) {
    if (l == "Retrying block 0: failed to write compressed block 0 (status c1 00)") ++retries;
  }
  EXPECT_EQ(retries, 2);
}

// Block 1 is refused on every attempt, so the third failure's message comes back unwrapped.
TEST(WriteFlash, BlockRefusedThreeTimesFails) {
  SimRig rig;
  ASSERT_FALSE(rig.UpToStub());
  rig.card.faults().refuse_block_seq = 1;
  rig.card.faults().refuse_block_times = -1;
  auto err = rig.loader->WriteFlash({{0x20000, Realistic(200000, 4)}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to write compressed block 1 (status c1 00)");
}

// Zeros make a single block covering 1 MiB, so each attempt waits about 42.1 s. All three waits
// must elapse, with 400 ms of slack allowed above.
TEST(WriteFlash, SilentChipTimesOutAfterThreeScaledWaits) {
  SimRig rig;
  ASSERT_FALSE(rig.UpToStub());
  // Answer "enter compressed flash mode", then nothing more.
  rig.card.faults().stall_from_frame = rig.card.frames_received() + 1;
  const auto start = rig.clock.Now();
  auto err = rig.loader->WriteFlash({{0, Bytes(1 << 20, 0)}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write compressed block 0: timed out waiting for the chip");
  const Duration waited = rig.clock.Now() - start;
  EXPECT_GE(waited, 3 * Duration(42106880000));
  EXPECT_LT(waited, 3 * Duration(42106880000) + milliseconds(400));
}

std::string Md5Hex(const uint8_t* p, size_t n) {
  uint8_t d[16];
  unsigned len = 0;
  EVP_Digest(p, n, d, &len, EVP_md5(), nullptr);
  std::string s;
  for (uint8_t b : d) {
    static const char* h = "0123456789abcdef";
    s += h[b >> 4];
    s += h[b & 15];
  }
  return s;
}

// With erasing disabled, the zeroed sector stays zero after 0xFF is programmed, so the chip
// reports the MD5 of zeros.
TEST(WriteFlash, VerifyMismatchIsReported) {
  SimRig rig;
  ASSERT_FALSE(rig.UpToStub());
  rig.card.faults().erase_fails = true;
  std::fill_n(rig.card.flash().begin() + 0x40000, 4096, 0x00);
  const Bytes data(4096, 0xFF);
  auto err = rig.loader->WriteFlash({{0x40000, data}});
  ASSERT_TRUE(err);
  const Bytes zeros(4096, 0);
  EXPECT_EQ(err.message(), "verify at 0x40000 failed: flash MD5 " + Md5Hex(zeros.data(), 4096) +
                               ", expected " + Md5Hex(data.data(), 4096));
}

// A 0x800-byte first packet on a 0x1800 read neither fills a packet nor completes the read.
TEST(ReadFlash, ShortFirstPacketIsCorrupt) {
  SimRig rig;
  ASSERT_FALSE(rig.UpToStub());
  rig.card.faults().read_packet_override = 0x800;
  auto got = rig.loader->ReadFlash(0, 0x1800);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "corrupt read: expected 0x1000 bytes, got 0x800");
}

TEST(ReadFlash, DigestMismatchIsReported) {
  SimRig rig;
  ASSERT_FALSE(rig.UpToStub());
  rig.card.faults().read_digest_override = std::array<uint8_t, 16>{};
  auto got = rig.loader->ReadFlash(0x1000, 0x3000);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "read flash: MD5 mismatch");
}

// The script supplies the sync replies, the read reply, two data packets and the digest. What is
// checked is the loader's output: acknowledgements of 0x1000 and then 0x1800, with progress
// reported at each.
TEST(ReadFlash, AcknowledgesRunningTotalsAndAcceptsShortLastPacket) {
  sim::VirtualClock clock;
  auto port = std::make_unique<ScriptPort>(clock);
  ScriptPort* p = port.get();
  Bytes script;
  auto add = [&](const Bytes& packet) {
    auto f = SlipEncode(packet);
    script.insert(script.end(), f.begin(), f.end());
  };
  for (int i = 0; i < 8; ++i) add({0x01, 0x08, 2, 0, 0, 0, 0, 0, 0, 0});  // stub sync
  add({0x01, 0xD2, 2, 0, 0, 0, 0, 0, 0, 0});
  Bytes data(0x1800);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  add(Bytes(data.begin(), data.begin() + 0x1000));
  add(Bytes(data.begin() + 0x1000, data.end()));
  uint8_t digest[16];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  add(Bytes(digest, digest + 16));
  p->reads.push_back(script);
  Loader loader(std::move(port), nullptr, clock);
  ASSERT_FALSE(loader.Connect({}, 1));
  ASSERT_TRUE(loader.stub());
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto got = loader.ReadFlash(0x10000, 0x1800, [&](uint64_t d, uint64_t t) {
    progress.push_back({d, t});
  });
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data);
  ASSERT_EQ(p->writes.size(), 4u);  // sync, read, two acknowledgements
  EXPECT_EQ(p->writes[2], SlipEncode(le({0x1000})));
  EXPECT_EQ(p->writes[3], SlipEncode(le({0x1800})));
  EXPECT_EQ(progress,
            (std::vector<std::pair<uint64_t, uint64_t>>{{0x1000, 0x1800}, {0x1800, 0x1800}}));
}

// The 0x800 packet completes the read. What follows is either a 3-byte digest or silence, and each
// fails with its own message.
TEST(ReadFlash, DigestOfWrongSizeAndSilence) {
  for (int variant = 0; variant < 2; ++variant) {
    sim::VirtualClock clock;
    auto port = std::make_unique<ScriptPort>(clock);
    ScriptPort* p = port.get();
    Bytes script;
    auto add = [&](const Bytes& packet) {
      auto f = SlipEncode(packet);
      script.insert(script.end(), f.begin(), f.end());
    };
    for (int i = 0; i < 8; ++i) add({0x01, 0x08, 2, 0, 0, 0, 0, 0, 0, 0});
    add({0x01, 0xD2, 2, 0, 0, 0, 0, 0, 0, 0});
    add(Bytes(0x800, 0xAA));
    if (variant == 0) add({1, 2, 3});
    p->reads.push_back(script);
    Loader loader(std::move(port), nullptr, clock);
    ASSERT_FALSE(loader.Connect({}, 1));
    auto got = loader.ReadFlash(0, 0x800);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), variant == 0
                                         ? "expected an MD5 digest, got 3 bytes"
                                         : "read flash digest: timed out waiting for the chip");
  }
}

// The ROM answers with hex text and the stub with raw bytes, yet both must give the same string.
TEST(FlashMD5, RomAndStubForms) {
  SimRig rig;
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
  auto rom = rig.loader->FlashMD5(0, 4096);
  ASSERT_TRUE(rom.ok()) << rom.error().message();
  EXPECT_EQ(*rom, "6ae59e64850377ee5470c854761551ea");  // 4 KiB of 0xFF
  ASSERT_FALSE(rig.loader->RunStub());
  auto stub = rig.loader->FlashMD5(0, 4096);
  ASSERT_TRUE(stub.ok());
  EXPECT_EQ(*stub, *rom);
}

// Each size must be recovered from the capacity byte. 0x2A40C8 carries a code with no size, so
// size is 0 while jedec keeps the full id.
TEST(FlashSize, JedecIdAndCapacityTable) {
  for (uint32_t mib : {4u, 8u, 16u, 32u, 64u}) {
    SimRig rig(sim::CardConfig::WithFlashMiB(mib));
    ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
    auto id = rig.loader->FlashSize();
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(id->size, mib << 20);
    EXPECT_EQ(id->jedec & 0xFFFF, 0x40C8u);
    // The SPI registers are restored afterwards.
    EXPECT_EQ(rig.card.ReadRegister(0x60002018), 0xD0000000u);
    EXPECT_EQ(rig.card.ReadRegister(0x60002020), 0x70000003u);
  }
  sim::CardConfig odd;
  odd.jedec_id = 0x2A40C8;
  SimRig rig(odd);
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
  auto id = rig.loader->FlashSize();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size, 0u);
  EXPECT_EQ(id->jedec, 0x2A40C8u);
}

// The card is advanced to the clock's time, which already includes WatchdogReset's 500 ms sleep,
// before its mode is checked.
TEST(WatchdogReset, RestartsIntoFirmware) {
  SimRig rig;
  ASSERT_FALSE(rig.UpToStub());
  ASSERT_FALSE(rig.loader->WatchdogReset());
  rig.card.AdvanceTo(rig.clock.Now());
  EXPECT_EQ(rig.card.mode(), sim::Mode::kFirmware);
}

// The whole road: connect, stub, attach, 460800 baud, write 2.6 MB, read it
// back, MD5; the flash must hold exactly what NOR semantics say.
TEST(RoundTrip, WriteReadVerifyByteExact) {
  SimRig rig;
  // Old contents: a pattern everywhere the write will touch.
  auto& flash = rig.card.flash();
  // i % 251 never yields 0xFF, so any 0xFF byte in this region comes from an erase or from the
  // data.
  for (size_t i = 0; i < 0x300000; ++i) flash[i] = static_cast<uint8_t>(i % 251);
  Bytes expected(flash.begin(), flash.end());

  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 3));
  ASSERT_FALSE(rig.loader->RunStub());
  auto id = rig.loader->FlashSize();
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(id->size, 8u << 20);
  ASSERT_FALSE(rig.loader->AttachFlash(id->size));
  ASSERT_FALSE(rig.loader->ChangeBaud(460800));
  EXPECT_EQ(rig.port->BaudRate(), 460800);
  EXPECT_EQ(rig.card.uart_baud(), 460800);

  const Bytes image = Realistic(2665312, 5);
  const Bytes small(100, 0x42);
  std::vector<Segment> segments = {{0x3000, small}, {0x10000, image}};
  uint64_t last_done = 0, last_total = 0;
  // Progress must never go back and must end with both values equal to the two segments' combined
  // size.
  ASSERT_FALSE(rig.loader->WriteFlash(segments, [&](uint64_t d, uint64_t t) {
    EXPECT_GE(d, last_done);
    last_done = d;
    last_total = t;
  }));
  EXPECT_EQ(last_done, image.size() + small.size());
  EXPECT_EQ(last_total, image.size() + small.size());

  // Every touched 4 KiB sector is erased, then programmed.
  for (const auto& s : segments) {
    // Each touched 4096-byte sector becomes 0xFF before its data is copied in. The 100 bytes at
    // 0x3000 erase the range 0x3000 to 0x4000.
    const size_t first = s.Offset / 4096 * 4096;
    const size_t end = (s.Offset + s.Data.size() + 4095) / 4096 * 4096;
    std::fill(expected.begin() + first, expected.begin() + end, 0xFF);
    std::copy(s.Data.begin(), s.Data.end(), expected.begin() + s.Offset);
  }
  EXPECT_TRUE(flash == expected);
  // 0x3064 is the first byte after the small segment, erased but never programmed. 0x2FFF lies
  // before its sector and keeps the pattern.
  EXPECT_EQ(flash[0x3064], 0xFF);  // tail of the small segment's sector
  EXPECT_EQ(flash[0x2FFF], expected[0x2FFF]);

  auto back = rig.loader->ReadFlash(0x10000, static_cast<uint32_t>(image.size()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == image);
  auto md5 = rig.loader->FlashMD5(0x10000, static_cast<uint32_t>(image.size()));
  ASSERT_TRUE(md5.ok());
  EXPECT_EQ(*md5, Md5Hex(image.data(), image.size()));
  bool verified = false;
  for (const auto& l : rig.log) verified |= l == "Hash of data at 0x00010000 verified";
  EXPECT_TRUE(verified);
}

TEST(ChangeBaud, WithoutChangingThePortTheLineIsGarbage) {
  SimRig rig;
  ASSERT_FALSE(rig.UpToStub());
  // Tell the chip to switch but keep the host at 115200: nothing gets through.
  auto r = LoaderPeer::command(*rig.loader, 0x0F, le({921600, 115200}), seconds(3));
  ASSERT_TRUE(r.ok());
  auto reg = rig.loader->ReadReg(0x40001000);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message(), "read register: timed out waiting for the chip");
}

}  // namespace
}  // namespace esp
