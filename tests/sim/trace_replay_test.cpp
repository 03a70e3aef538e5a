// Holds the simulator to frames recorded from a real ESP32-C3 ROM and the
// real flasher stub: every host frame of every trace goes into one card,
// configured like the recorded chip, and every answer must match byte for byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "esp/slip.h"
#include "sim/card.h"

namespace sim {
namespace {

struct Frame {
  bool from_host;
  std::vector<uint8_t> bytes;
  std::string note;
};

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

std::vector<Frame> LoadTrace(const std::string& name) {
  std::ifstream in(std::string(ZEDAD_TRACES_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<Frame> frames;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    frames.push_back({j["dir"] == "host", FromHex(j["hex"]), j["note"]});
  }
  return frames;
}

// Collects what the card sends, decoded into frames.
class Collector final : public Output {
 public:
  void Emit(TimePoint, std::vector<uint8_t> bytes) override {
    decoder_.Append(bytes);
    for (;;) {
      auto f = decoder_.Next();
      ASSERT_TRUE(f.ok()) << f.error().message();
      if (!f->has_value()) break;
      frames_.push_back(std::move(**f));
    }
  }
  std::vector<std::vector<uint8_t>> Take() { return std::exchange(frames_, {}); }

 private:
  esp::SlipDecoder decoder_;
  std::vector<std::vector<uint8_t>> frames_;
};

TEST(TraceReplay, EveryRecordedAnswerMatchesByteForByte) {
  CardConfig config;  // blank eFuses, JEDEC C8 40 17, 8 MiB
  config.start_in_download = true;
  Card card(config);
  Collector out;
  card.SetOutput(&out);
  TimePoint t{};

  // One session: state carries from one file to the next.
  const char* files[] = {"rom_sync_and_identify.jsonl", "rom_spi_jedec.jsonl", "stub_upload.jsonl",
                         "stub_flash_ops.jsonl"};
  size_t compared = 0;
  for (const char* file : files) {
    SCOPED_TRACE(file);
    auto frames = LoadTrace(file);
    ASSERT_FALSE(frames.empty());
    std::vector<std::vector<uint8_t>> got;
    std::vector<const Frame*> want;
    for (const Frame& f : frames) {
      if (f.from_host) {
        t += std::chrono::milliseconds(50);
        card.HandleFrame(f.bytes, t);
        for (auto& g : out.Take()) got.push_back(std::move(g));
      } else {
        want.push_back(&f);
      }
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(ToHex(got[i]), ToHex(want[i]->bytes)) << "answer " << i << ": " << want[i]->note;
      ++compared;
    }
  }
  EXPECT_GT(compared, 50u);

  // After the session the payload sits at 0x10000 and the rest is still erased.
  auto& flash = card.flash();
  std::array<uint8_t, 16> md5{};
  unsigned len = 0;
  EVP_Digest(flash.data() + 0x10000, 40960, md5.data(), &len, EVP_md5(), nullptr);
  EXPECT_EQ(ToHex(md5), "b3ea87bd14311711cd84d952b51ceae0");
  size_t not_erased = 0;
  for (size_t i = 0; i < flash.size(); ++i) {
    if ((i < 0x10000 || i >= 0x10000 + 40960) && flash[i] != 0xFF) ++not_erased;
  }
  EXPECT_EQ(not_erased, 0u);
}

}  // namespace
}  // namespace sim
