// Response handling: whatever the chip sends (garbage, short frames, wrong
// opcodes and lengths, silence), every operation must end with an error or
// a result, never hang or crash. Time is virtual, so time-outs cost nothing.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "esp/loader.h"
#include "esp/packet.h"
#include "sim/virtual_clock.h"

namespace {

class FuzzPort final : public esp::Port {
 public:
  FuzzPort(const uint8_t* d, size_t n, esp::Clock& clock) : data_(d), size_(n), clock_(clock) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= size_) {
      clock_.Sleep(timeout_);
      return size_t{0};
    }
    // Chunk sizes come from the data itself.
    size_t n = 1 + data_[pos_] % 64;
    n = std::min({n, size_ - pos_, buf.size()});
    std::copy_n(data_ + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  base::Error SetReadTimeout(esp::Duration t) override {
    timeout_ = t;
    return {};
  }
  base::Error ResetInputBuffer() override { return {}; }
  base::Error SetDTR(bool on) override {
    dtr_ = on;
    return {};
  }
  base::Error SetRTS(bool) override { return {}; }
  bool DTR() const override { return dtr_; }
  int BaudRate() const override { return baud_; }
  base::Error SetBaudRate(int b) override {
    baud_ = b;
    return {};
  }
  base::Error Close() override { return {}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  esp::Clock& clock_;
  esp::Duration timeout_{};
  bool dtr_ = false;
  int baud_ = 115200;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pure parser first.
  if (auto r = esp::ParseResponse(std::span<const uint8_t>(data, size))) {
    (void)esp::IsUnsupportedReply(*r);
    for (size_t pos : {0, 16, 20, 32}) {
      auto c = esp::CheckStatus("read register", *r, pos);
      if (!c.ok()) (void)c.error().Detail<esp::CommandError>();
    }
  }
  // Then the loader over a line that says exactly these bytes.
  sim::VirtualClock clock;
  esp::Loader loader(std::make_unique<FuzzPort>(data, size, clock), nullptr, clock);
  if (!loader.Connect({}, 1)) {
    (void)loader.Chip();
    (void)loader.MAC();
    (void)loader.Security();
    (void)loader.FlashSize();
    (void)loader.FlashMD5(0, 0x1000);
    (void)loader.ReadFlash(0, 0x2000);
    (void)loader.AttachFlash(8u << 20);
    (void)loader.WriteFlash({{0, std::vector<uint8_t>(5000, 0x11)}});
  } else {
    (void)loader.ReadReg(0x40001000);
  }
  return 0;
}
