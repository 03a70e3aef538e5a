/*
 * Tests the firmware error values, the header check and file verification. Header() builds a
 * minimal header with the magic and a chosen chip id. VerifyTest writes fixtures into a per-test
 * temporary folder and exercises Verify's check order: a missing file, size rules, the flash limit
 * and the streamed digest. FileSHA256 is tested on empty, small, multi-chunk and folder inputs.
 */
#include "firmware/firmware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/os_error.h"
#include "firmware/digest.h"
#include "firmware/test_images.h"

namespace firmware {
namespace {

std::string Header(uint16_t chip, size_t size = 16) {
  std::string h(size, '\0');
  // The magic is written even for short headers, so a 15-byte case fails on length alone.
  if (size > 0) h[0] = static_cast<char>(0xE9);
  if (size > 13) {
    // The chip id is stored low byte first, at bytes 12 and 13.
    h[12] = static_cast<char>(chip & 0xFF);
    h[13] = static_cast<char>(chip >> 8);
  }
  return h;
}

TEST(Errors, DistinctValuesWithTheirTexts) {
  const std::pair<const base::Error*, const char*> values[] = {
      {&ErrFirmwareEmpty, "firmware file is empty"},
      {&ErrNotFirmware, "not an ESP firmware image"},
      {&ErrWrongChip, "firmware is not built for ESP32-C3 (AI Velmora)"},
      {&ErrTooLarge, "firmware is larger than the 8 MB AI Velmora flash"},
      {&ErrSizeMismatch, "firmware size mismatch"},
      {&ErrSHA256Mismatch, "firmware SHA-256 mismatch"},
  };
  for (const auto& [value, text] : values) {
    EXPECT_EQ(value->message(), text);
    // Each value is Is() only of itself, so no two of them match one another.
    for (const auto& [other, unused] : values) EXPECT_EQ(value->Is(*other), value == other) << text;
    // A copy is the same value; a new error with the same text is not.
    const base::Error copy = *value;
    EXPECT_TRUE(copy.Is(*value));
    // Is() compares identity, not text, so a new error with the same message does not match.
    EXPECT_FALSE(base::Error::New(text).Is(*value));
  }
}

struct HeaderCase {
  const char* name;
  std::string bytes;
  const base::Error* want;  // nullptr: passes
  const char* text;
};

TEST(CheckHeader, Table) {
  std::string bad_magic = Header(5);
  bad_magic[0] = static_cast<char>(0xEA);
  const HeaderCase cases[] = {
      {"empty", "", &ErrFirmwareEmpty, "firmware file is empty"},
      {"15 bytes", Header(5, 15), &ErrNotFirmware, "not an ESP firmware image"},
      {"bad magic", bad_magic, &ErrNotFirmware, "not an ESP firmware image"},
      {"chip 9", Header(9), &ErrWrongChip,
       "firmware is not built for ESP32-C3 (AI Velmora) (chip id 0x0009)"},
      {"chip 0x1a2b", Header(0x1A2B), &ErrWrongChip,
       "firmware is not built for ESP32-C3 (AI Velmora) (chip id 0x1a2b)"},
      {"esp32-c3", Header(5), nullptr, ""},
      {"esp32-c3, longer", Header(5, 4096), nullptr, ""},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = CheckHeader(c.bytes);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    EXPECT_TRUE(err.Is(*c.want));
    EXPECT_EQ(err.message(), c.text);
  }
}

TEST(CheckHeader, WrongChipStaysRecognisableThroughMoreWrapping) {
  base::Error err = base::Error::Wrap("check image", CheckHeader(Header(9)));
  EXPECT_TRUE(err.Is(ErrWrongChip));
  EXPECT_FALSE(err.Is(ErrNotFirmware));
  EXPECT_EQ(err.message(),
            "check image: firmware is not built for ESP32-C3 (AI Velmora) (chip id 0x0009)");
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zedad-firmware-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
};

TEST_F(VerifyTest, MissingFileIsTheSystemError) {
  base::Error err = Verify(dir_ + "/nope.bin", 0, "");
  EXPECT_TRUE(err.Is(base::kErrNotExist));
  EXPECT_EQ(err.message().rfind("open " + dir_ + "/nope.bin: ", 0), 0u) << err.message();
}

TEST_F(VerifyTest, SizeRules) {
  const std::string app = testing::App({100, 200});
  const std::string path = Write("app.bin", app);
  const int64_t n = static_cast<int64_t>(app.size());

  EXPECT_TRUE(Verify(path, 0, "").ok());
  EXPECT_TRUE(Verify(path, -1, "").ok());
  EXPECT_TRUE(Verify(path, n, "").ok());

  base::Error err = Verify(path, n + 1, "");
  EXPECT_TRUE(err.Is(ErrSizeMismatch));
  EXPECT_EQ(err.message(), "firmware size mismatch: expected " + std::to_string(n + 1) +
                               " bytes, got " + std::to_string(n));

  // Emptiness is checked before the expected size, so the size of 10 is never compared.
  EXPECT_TRUE(Verify(Write("empty.bin", ""), 10, "").Is(ErrFirmwareEmpty));
  EXPECT_TRUE(Verify(Write("short.bin", Header(5, 15)), 0, "").Is(ErrNotFirmware));
  EXPECT_TRUE(Verify(Write("chip.bin", Header(9)), 0, "").Is(ErrWrongChip));
}

TEST_F(VerifyTest, TooLargeComesBeforeTheSizeComparison) {
  std::string big = Header(5, 0x800001);
  const std::string path = Write("big.bin", big);
  // The file is 0x800001 bytes; ErrTooLarge wins over the mismatch with the expected 16.
  EXPECT_TRUE(Verify(path, 16, "").Is(ErrTooLarge));
  EXPECT_EQ(Verify(path, 0, "").message(), "firmware is larger than the 8 MB AI Velmora flash");
  big.pop_back();
  // One byte fewer gives exactly 0x800000, the largest accepted size.
  EXPECT_TRUE(Verify(Write("max.bin", big), 0x800000, "").ok());
}

TEST_F(VerifyTest, Sha256IsStreamedAndComparedIgnoringCase) {
  // Larger than one read chunk, so the digest spans several reads.
  const std::string app = testing::App({150000, 70001});
  const std::string path = Write("app.bin", app);
  const std::string sha = Sha256Hex(app);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(Verify(path, static_cast<int64_t>(app.size()), sha).ok());
  EXPECT_TRUE(Verify(path, 0, upper).ok());
  std::string wrong = sha;
  // Changes one hex digit to another, so only the digest differs.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  base::Error err = Verify(path, 0, wrong);
  EXPECT_TRUE(err.Is(ErrSHA256Mismatch));
  EXPECT_EQ(err.message(), "firmware SHA-256 mismatch");
  // A 63-character digest fails because the comparison first requires equal lengths.
  EXPECT_TRUE(Verify(path, 0, sha.substr(1)).Is(ErrSHA256Mismatch));
}

TEST_F(VerifyTest, FileSHA256StreamsTheWholeFile) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty", ""}, {"small", "abc"}, {"chunks", std::string(200000, 'x')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FileSHA256(Write(c.name, c.bytes));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->size, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(got->sha256, Sha256Hex(c.bytes));
  }
  auto missing = FileSHA256(dir_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::kErrNotExist));
  auto folder = FileSHA256(dir_);
  ASSERT_FALSE(folder.ok());
  // The folder is rejected before any read, with the message from the explicit directory check.
  EXPECT_EQ(folder.error().message(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace firmware
