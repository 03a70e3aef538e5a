/*
 * Tests the loader against two harnesses. ScriptRig plays scripted byte chunks through a
 * ScriptPort on a virtual clock to check framing, response matching and exact error texts. SimRig
 * runs a simulated card, so connect, reset line timing, register access and transport faults can
 * be observed. Time moves only through the virtual clock, so elapsed durations are compared
 * exactly. LoaderPeer reaches private steps such as readPacket and command.
 */
#include "esp/loader.h"

#include <gtest/gtest.h>

#include "esp/test_support.h"

namespace esp {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

Bytes Frame(const Bytes& packet) { return SlipEncode(packet); }
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Lays out a response packet: 0x01, the opcode, the data length in one byte, a zero byte, the
// value as four little-endian bytes, then the data.
Bytes Answer(uint8_t op, uint32_t value, Bytes data) {
  Bytes p = {0x01, op, static_cast<uint8_t>(data.size()), 0};
  auto v = le({value});
  p.insert(p.end(), v.begin(), v.end());
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

struct ScriptRig {
  sim::VirtualClock clock;
  // Raw pointer into the port the loader owns, for scripting reads and counting calls.
  ScriptPort* port;
  std::unique_ptr<Loader> loader;
  ScriptRig() {
    auto p = std::make_unique<ScriptPort>(clock);
    port = p.get();
    loader = std::make_unique<Loader>(std::move(p), nullptr, clock);
  }
};

TEST(ReadPacket, TwoFramesInOneReadNeedNoSecondRead) {
  ScriptRig r;
  // Both frames arrive in a single chunk; read_calls of 1 proves the second came from the decoder.
  r.port->reads.push_back(Concat(Frame({1, 2}), Frame({3})));
  auto a = LoaderPeer::readPacket(*r.loader, milliseconds(500));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (Bytes{1, 2}));
  auto b = LoaderPeer::readPacket(*r.loader, milliseconds(500));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, Bytes{3});
  EXPECT_EQ(r.port->read_calls, 1);
}

TEST(ReadPacket, FrameCutByDeadlineIsFinishedByNextCall) {
  ScriptRig r;
  // The chunk stops right after an escape byte, so the decoder holds a half-finished frame when
  // the deadline passes.
  r.port->reads.push_back({0xC0, 0x01, 0xDB});
  auto cut = LoaderPeer::readPacket(*r.loader, milliseconds(300));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "timed out waiting for the chip");
  // 0xDD completes the escape as 0xDB, and the frame ends at 0xC0.
  r.port->reads.push_back({0xDD, 0x02, 0xC0});
  auto whole = LoaderPeer::readPacket(*r.loader, milliseconds(300));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(*whole, (Bytes{0x01, 0xDB, 0x02}));
}

TEST(ReadPacket, SilenceTimesOutAtTheDeadline) {
  ScriptRig r;
  const auto start = r.clock.Now();
  auto got = LoaderPeer::readPacket(*r.loader, milliseconds(3000));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "timed out waiting for the chip");
  EXPECT_EQ(r.clock.Now() - start, milliseconds(3000));
  // 3000 ms in 100 ms slices gives 30 reads.
  EXPECT_EQ(r.port->read_calls, 30);  // slices of at most 100 ms
}

TEST(Response, UnsupportedReplyUnderAnotherOpcodeEndsTheWait) {
  ScriptRig r;
  // A reply to another opcode with another failure is skipped; 01 05 ends it.
  r.port->reads.push_back(
      Concat(Frame(Answer(0x09, 0, {1, 6, 0, 0})), Frame(Answer(0x13, 0, {1, 5, 0, 0}))));
  auto got = r.loader->ReadReg(0x40001000);
  ASSERT_FALSE(got.ok());
  // The message names the request's opcode 0x0a, not the 0x13 of the answer, and discards counts
  // the flush.
  EXPECT_EQ(got.error().message(), "read register: command 0x0a is not supported");
  EXPECT_GE(r.port->discards, 1);
}

TEST(Response, HundredForeignPacketsGiveNoResponse) {
  ScriptRig r;
  Bytes many;
  // One hundred answers to opcode 0x09 use up every pass of the response loop.
  for (int i = 0; i < 100; ++i) many = Concat(many, Frame(Answer(0x09, 0, {0, 0, 0, 0})));
  r.port->reads.push_back(many);
  auto got = LoaderPeer::command(*r.loader, 0x0A, le({0}), milliseconds(100));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "no response to command 0x0a");
}

TEST(Response, FailureStatusBecomesCommandError) {
  ScriptRig r;
  // The answer carries the opcode WriteReg sends, so the status check, not opcode matching,
  // produces the error.
  r.port->reads.push_back(Frame(Answer(0x09, 0, {1, 5, 0, 0})));
  auto err = r.loader->WriteReg(0x600080A8, 0);
  ASSERT_TRUE(err);
  // Status errors are not prefixed with "write register:" as transport errors are.
  EXPECT_EQ(err.message(), "failed to write register (status 01 05)");
  const CommandError* ce = err.Detail<CommandError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->what, "write register");
  EXPECT_EQ(ce->status[0], 0x01);
  EXPECT_EQ(ce->status[1], 0x05);
}

TEST(Sync, ZeroValuesInEveryAnswerMeanAStub) {
  struct Case {
    uint32_t odd_value;
    bool stub;
  } cases[] = {{0, true}, {0x20120707, false}};
  for (const auto& c : cases) {
    ScriptRig r;
    Bytes answers;
    // Eight answers: one to the sync itself and seven echoes; index 5 is an echo whose value
    // decides detection.
    for (int i = 0; i < 8; ++i) {
      answers = Concat(answers, Frame(Answer(0x08, i == 5 ? c.odd_value : 0, {0, 0})));
    }
    r.port->reads.push_back(answers);
    // No resets and one attempt: only syncs are sent.
    ASSERT_FALSE(r.loader->Connect({}, 1));
    EXPECT_EQ(r.loader->stub_detected(), c.stub);
    EXPECT_EQ(r.loader->stub(), c.stub);
  }
}

TEST(Connect, RomAnswersSyncWithoutStub) {
  SimRig rig;
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 3));
  EXPECT_EQ(rig.card.mode(), sim::Mode::kRom);
  EXPECT_FALSE(rig.loader->stub());
  EXPECT_FALSE(rig.loader->stub_detected());
}

// Durations for which DTR (the boot pin) was held after each reset pulse.
std::vector<milliseconds> BootPinHolds(const sim::SimPort& port) {
  std::vector<milliseconds> holds;
  std::optional<Duration> since;
  for (const auto& e : port.line_log()) {
    if (e.dtr && !e.rts && !since) since = e.at;
    if (!e.dtr && since) {
      holds.push_back(std::chrono::duration_cast<milliseconds>(e.at - *since));
      since.reset();
    }
  }
  return holds;
}

TEST(Connect, ClassicStrategiesAlternateAndSyncFiveTimesEach) {
  sim::CardConfig config;
  // With this delay every reset strategy misses, so all three attempts fail.
  config.strap_sample_delay = milliseconds(2000);  // no strategy catches this board
  SimRig rig(config);
  const auto start = rig.clock.Now();
  auto err = rig.loader->Connect(DefaultResets(false), 3);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to connect to the chip: timed out waiting for the chip");
  EXPECT_EQ(BootPinHolds(*rig.port),
            (std::vector<milliseconds>{milliseconds(50), milliseconds(550), milliseconds(50)}));
  EXPECT_EQ(rig.port->link().bytes_to_chip(), 15u * 46u);  // 15 sync frames of 46 bytes
  // Each attempt: 100 ms in reset + hold + 5 × (100 ms wait + 50 ms pause).
  EXPECT_EQ(rig.clock.Now() - start, milliseconds(3 * (100 + 750) + 50 + 550 + 50));
}

TEST(Connect, SlowBoardNeedsTheLongVariant) {
  sim::CardConfig config;
  config.strap_sample_delay = milliseconds(300);
  SimRig rig(config);
  // The 50 ms hold misses a 300 ms strap delay and the 550 ms hold catches it, so only two holds
  // appear.
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 3));
  EXPECT_EQ(BootPinHolds(*rig.port),
            (std::vector<milliseconds>{milliseconds(50), milliseconds(550)}));
  EXPECT_EQ(rig.card.mode(), sim::Mode::kRom);
}

TEST(Connect, EmptyListOnlySyncsAndNeverTouchesLines) {
  SimRig rig;  // firmware running: no answers
  auto err = rig.loader->Connect({}, 2);
  ASSERT_TRUE(err);
  // Two attempts of five syncs each give ten sync frames.
  EXPECT_EQ(rig.port->link().bytes_to_chip(), 10u * 46u);
  EXPECT_TRUE(rig.port->line_log().empty());
  EXPECT_EQ(rig.card.mode(), sim::Mode::kFirmware);
}

TEST(Connect, EmptyListCatchesChipAlreadyInDownloadMode) {
  sim::CardConfig config;
  config.start_in_download = true;
  SimRig rig(config);
  ASSERT_FALSE(rig.loader->Connect({}, 1));
  EXPECT_TRUE(rig.port->line_log().empty());
}

TEST(Connect, UsbJtagResetEntersDownloadAndDisablesWatchdogs) {
  sim::CardConfig config;
  config.usb_jtag = true;
  SimRig rig(config);
  rig.loader->SetUSB(true);
  // The four register reads below check what the watchdog writes left behind after connecting over
  // USB.
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(true), 1));
  EXPECT_EQ(rig.card.mode(), sim::Mode::kRom);
  EXPECT_EQ(rig.card.ReadRegister(0x60008090), 0u);
  EXPECT_EQ(rig.card.ReadRegister(0x600080AC) >> 31, 1u);
  EXPECT_EQ(rig.card.ReadRegister(0x600080A8), 0u);  // locked again
  EXPECT_EQ(rig.card.ReadRegister(0x600080B0), 0u);
}

TEST(Connect, ClassicResetDoesNotEnterDownloadOnUsbJtag) {
  sim::CardConfig config;
  config.usb_jtag = true;
  SimRig rig(config);
  // Connect fails, since the classic reset does not bring this card into ROM mode.
  EXPECT_TRUE(rig.loader->Connect(DefaultResets(false), 2));
  EXPECT_NE(rig.card.mode(), sim::Mode::kRom);
}

TEST(HardReset, BootsTheFirmware) {
  for (bool usb : {false, true}) {
    sim::CardConfig config;
    config.usb_jtag = usb;
    SimRig rig(config);
    rig.loader->SetUSB(usb);
    ASSERT_FALSE(rig.loader->Connect(DefaultResets(usb), 2));
    ASSERT_EQ(rig.card.mode(), sim::Mode::kRom);
    ASSERT_FALSE(rig.loader->HardReset());
    // The 20 ms advance gives the card time to boot.
    rig.card.AdvanceTo(rig.clock.Now() + milliseconds(20));
    EXPECT_EQ(rig.card.mode(), sim::Mode::kFirmware) << "usb=" << usb;
  }
}

TEST(HardReset, StuckStrapStaysInRom) {
  SimRig rig;
  // The strap pin stays low through the reset, so the card comes back in ROM mode.
  rig.card.faults().strap_stuck_low = true;
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
  ASSERT_FALSE(rig.loader->HardReset());
  rig.card.AdvanceTo(rig.clock.Now() + milliseconds(20));
  EXPECT_EQ(rig.card.mode(), sim::Mode::kRom);
}

TEST(Registers, ReadAndWriteThroughTheRom) {
  SimRig rig;
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
  auto magic = rig.loader->ReadReg(0x40001000);
  ASSERT_TRUE(magic.ok());
  EXPECT_EQ(*magic, 0x1B31506Fu);
  // A write followed by a read of the same address must round-trip the value.
  ASSERT_FALSE(rig.loader->WriteReg(0x60002058, 0xCAFEF00D));
  auto back = rig.loader->ReadReg(0x60002058);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, 0xCAFEF00Du);
}

TEST(Registers, UnknownOpcodeToRomIsUnsupported) {
  SimRig rig;
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
  auto got = LoaderPeer::command(*rig.loader, 0xD2, le({0, 0x1000, 0x1000, 64}), milliseconds(100));
  ASSERT_FALSE(got.ok());
  // No "what:" prefix here, because command is called directly rather than through check.
  EXPECT_EQ(got.error().message(), "command 0xd2 is not supported");
  // The loader stays usable.
  EXPECT_TRUE(rig.loader->ReadReg(0x40001000).ok());
}

TEST(Transport, UnplugMidCommandFailsWithThePortError) {
  SimRig rig;
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
  // The link unplugs five bytes into the next request, while it is being written.
  rig.port->link().faults().unplug_after_host_bytes = rig.port->link().bytes_to_chip() + 5;
  auto got = rig.loader->ReadReg(0x40001000);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "read register: write /dev/ttySIM0: input/output error");
  auto again = rig.loader->ReadReg(0x40001000);
  // The port stays unplugged, so later commands keep failing.
  EXPECT_FALSE(again.ok());
}

TEST(Transport, GarbageAndCorruptionEndInExactErrors) {
  SimRig rig;
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
  // Flip the first byte of the answer's header: the frame is no response.
  auto& link = rig.port->link();
  // Offset +1 is the first byte after the answer's opening delimiter.
  link.faults().corrupt_to_host.insert(link.bytes_to_host() + 1);
  auto got = rig.loader->ReadReg(0x40001000);
  ASSERT_FALSE(got.ok());
  // The corrupted frame is skipped as no response, so the wait runs out.
  EXPECT_EQ(got.error().message(), "read register: timed out waiting for the chip");
  // The loader stays usable.
  EXPECT_TRUE(rig.loader->ReadReg(0x40001000).ok());
}

}  // namespace
}  // namespace esp

namespace esp {
namespace {

// Whatever the line says, a command ends with its exact error within its
// time-out (3 s for "read register", checked in 100 ms slices).
TEST(BadInput, EveryKindOfNonsenseEndsInTheExactError) {
  struct Case {
    const char* name;
    Bytes line;
    std::string error;
  } cases[] = {
      {"silence", {}, "read register: timed out waiting for the chip"},
      {"garbage",
       {'E', 'S', 'P', '-', 'R', 'O', 'M', 0x00, 0xFF},
       "read register: timed out waiting for the chip"},
      {"truncated frame",
       {0xC0, 0x01, 0x0A, 0x04, 0x00, 0x6f},
       "read register: timed out waiting for the chip"},
      {"short frame", Frame({0x01, 0x0A, 0x04}), "read register: timed out waiting for the chip"},
      {"request echo", Frame({0x00, 0x0A, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}),
       "read register: timed out waiting for the chip"},
      {"wrong opcode", Frame(Answer(0x09, 0, {0, 0, 0, 0})),
       "read register: timed out waiting for the chip"},
      {"one status byte", Frame(Answer(0x0A, 0, {0})), "read register: only got a 1 byte response"},
      {"no status", Frame(Answer(0x0A, 0, {})), "read register: only got a 0 byte response"},
      {"bad escape",
       {0xC0, 0x01, 0xDB, 0x07, 0xC0},
       "read register: invalid SLIP escape 0xdb 0x07"},
      {"failure", Frame(Answer(0x0A, 0, {1, 8, 0, 0})), "failed to read register (status 01 08)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptRig r;
    // The silence case scripts no chunk at all.
    if (!c.line.empty()) r.port->reads.push_back(c.line);
    const auto start = r.clock.Now();
    auto got = r.loader->ReadReg(0x40001000);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    // No case may wait longer than the 3 s register time-out.
    EXPECT_LE(r.clock.Now() - start, std::chrono::seconds(3));
  }
}

TEST(BadInput, StalledAnswerWithinTheTimeoutStillCounts) {
  struct Case {
    Duration stall;
    bool ok;
  } cases[] = {{std::chrono::milliseconds(2900), true}, {std::chrono::milliseconds(3100), false}};
  for (const auto& c : cases) {
    SimRig rig;
    ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
    rig.card.faults().stall_from_frame = rig.card.frames_received();
    rig.card.faults().stall_for = c.stall;
    auto got = rig.loader->ReadReg(0x40001000);
    EXPECT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "read register: timed out waiting for the chip");
    }
  }
}

}  // namespace
}  // namespace esp

namespace esp {
namespace {

struct LineStep {
  int at_ms;
  bool dtr, rts;
};

// Converts each logged line change into a millisecond offset from origin, keeping the DTR and RTS
// levels.
std::vector<LineStep> Steps(const sim::SimPort& port, Duration origin) {
  std::vector<LineStep> out;
  for (const auto& e : port.line_log()) {
    out.push_back(
        {static_cast<int>(
             std::chrono::duration_cast<std::chrono::milliseconds>(e.at - origin).count()),
         e.dtr, e.rts});
  }
  return out;
}

bool operator==(const LineStep& a, const LineStep& b) {
  return a.at_ms == b.at_ms && a.dtr == b.dtr && a.rts == b.rts;
}

// Lets gtest print readable steps when the sequences differ.
void PrintTo(const LineStep& s, std::ostream* os) {
  *os << s.at_ms << "ms dtr=" << s.dtr << " rts=" << s.rts;
}

// Every line change and its instant, as the chip sees them.
TEST(ResetTimings, ExactSequences) {
  struct Case {
    const char* name;
    std::function<base::Error(Port&, Clock&)> run;
    std::vector<LineStep> want;
    // Total time can run past the last line change, as in "hard reset usb" (last change at 200 ms,
    // 400 ms in all), because the reset keeps waiting afterwards.
    int total_ms;
  } cases[] = {
      {"classic 50",
       ClassicReset(std::chrono::milliseconds(50)).run,
       {{0, false, false},
        {0, false, true},
        {0, false, true},
        {100, true, true},
        {100, true, false},
        {100, true, false},
        {150, false, false}},
       150},
      {"usb-jtag 100",
       USBJTAGReset(std::chrono::milliseconds(100)).run,
       {{0, false, false},
        {0, false, false},
        {0, false, false},
        {100, true, false},
        {100, true, false},
        {100, true, false},
        {200, true, true},
        {200, true, true},
        {200, false, true},
        {200, false, true},
        {200, false, true},
        {300, false, true},
        {300, false, false},
        {300, false, false}},
       300},
      {"hard reset classic",
       [](Port& p, Clock& c) { return HardReset(p, false, c); },
       {{0, false, true}, {0, false, true}, {100, false, false}, {100, false, false}},
       100},
      {"hard reset usb",
       [](Port& p, Clock& c) { return HardReset(p, true, c); },
       {{0, false, true}, {0, false, true}, {200, false, false}, {200, false, false}},
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock, card and port for each case, so logs and times start at zero.
    sim::VirtualClock clock;
    sim::Card card;
    auto port = sim::OpenPort(card, clock);
    const auto start = clock.Now();
    ASSERT_FALSE(c.run(*port, clock));
    EXPECT_EQ(Steps(*port, Duration::zero()), c.want);
    EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(c.total_ms));
  }
}

}  // namespace
}  // namespace esp
