/*
 * Exercises chip identification, MAC formatting and security-flag decoding against the card
 * simulator. Each test builds a ChipRig, calls one Loader query and checks the returned text or
 * flags. The chip-name tests also count the frames the card received, which shows which of the two
 * detection routes ran.
 */
#include <gtest/gtest.h>

#include "esp/test_support.h"

namespace esp {
namespace {

// Connects in the constructor without starting the stub, so every test begins on the connected
// loader.
struct ChipRig : SimRig {
  explicit ChipRig(sim::CardConfig c) : SimRig(std::move(c)) {
    EXPECT_FALSE(loader->Connect(DefaultResets(false), 1));
  }
};

TEST(Chip, SecurityInfoChipIdWithoutMagicRead) {
  ChipRig rig({});
  const auto before = rig.card.frames_received();
  auto name = rig.loader->Chip();
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, "ESP32-C3");
  // Only one frame arrives because the security-info reply already carries the chip id, so the
  // magic register is never read.
  EXPECT_EQ(rig.card.frames_received() - before, 1u);
}

TEST(Chip, OldRomFallsBackToMagicRegister) {
  sim::CardConfig c;
  c.security_info_supported = false;
  ChipRig rig(c);
  const auto before = rig.card.frames_received();
  auto name = rig.loader->Chip();
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, "ESP32-C3");                        // magic 0x1B31506F
  EXPECT_EQ(rig.card.frames_received() - before, 2u);  // refused query, then the register
}

TEST(Chip, WithStubOnlyTheMagicRegisterIsRead) {
  ChipRig rig({});
  // With the stub running, Chip() skips the security-info query even though the card supports it.
  ASSERT_FALSE(rig.loader->RunStub());
  const auto before = rig.card.frames_received();
  auto name = rig.loader->Chip();
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, "ESP32-C3");
  EXPECT_EQ(rig.card.frames_received() - before, 1u);
}

// When the query is supported, the id decides even if the magic belongs to another chip, as the id
// 9 row shows. When the query is refused, only the magic counts.
TEST(Chip, UnknownChipsGetDescriptiveNames) {
  struct Case {
    uint32_t chip_id;
    bool security_info;
    uint32_t magic;
    std::string name;
  } cases[] = {
      {7, true, 0x1B31506F, "unknown chip id 7"},
      {9, true, 0x1B31506F, "ESP32-S3"},
      {5, false, 0x12345678, "unknown chip (magic 0x12345678)"},
      {5, false, 0x00F01D83, "ESP32"},
      {5, false, 0x4361606F, "ESP32-C3"},
  };
  for (const auto& c : cases) {
    sim::CardConfig config;
    config.chip_id = c.chip_id;
    config.security_info_supported = c.security_info;
    config.magic = c.magic;
    ChipRig rig(config);
    auto name = rig.loader->Chip();
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, c.name);
  }
}

TEST(Chip, MacFromEfuseWords) {
  sim::CardConfig c;
  c.mac = {0xab, 0xcd, 0x12, 0x34, 0x56, 0x78};
  ChipRig rig(c);
  // The MAC starts with the second word's low two bytes and continues with the first word's bytes
  // from high to low. So 0x0000ABCD and 0x12345678 give ab:cd:12:34:56:78.
  EXPECT_EQ(rig.card.ReadRegister(0x60008844), 0x12345678u);
  EXPECT_EQ(rig.card.ReadRegister(0x60008848), 0x0000ABCDu);
  auto mac = rig.loader->MAC();
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(*mac, "ab:cd:12:34:56:78");
}

// Encryption follows the parity of the set counter bits: 0b111 has three set bits and is on, while
// 0b011 has two and is off.
TEST(Chip, SecurityFlagsFromEfuses) {
  struct Case {
    uint8_t crypt_cnt;
    bool secure_boot;
    bool want_encryption;
  } cases[] = {
      {0b000, false, false}, {0b011, false, false},  // bits 18 and 19: even, off
      {0b010, false, true},                          // bit 19 only: on
      {0b111, true, true},   {0b001, true, true},
  };
  for (const auto& c : cases) {
    sim::CardConfig config;
    config.flash_crypt_cnt = c.crypt_cnt;
    config.secure_boot = c.secure_boot;
    ChipRig rig(config);
    auto s = rig.loader->Security();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->secure_boot, c.secure_boot);
    EXPECT_EQ(s->flash_encryption, c.want_encryption) << int(c.crypt_cnt);
  }
}

}  // namespace
}  // namespace esp
