// Response handling: whatever the chip sends (garbage, short frames, wrong
// opcodes and lengths, silence), every operation must end with an error or
// a result, never hang or crash, and whatever the code decodes must be what
// the bytes say: the response fields and the status decision are worked out
// here again from the bytes, results have their documented form, and every
// frame the loader sends back is a well-formed request or read
// acknowledgement. Time is virtual, so time-outs cost nothing. A check that
// fails aborts, so the replay of the corpus fails too.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "esp/loader.h"
#include "esp/packet.h"
#include "esp/slip.h"
#include "sim/virtual_clock.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "decoded form check failed: %s\n", what);
  std::abort();
}
void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

class FuzzPort final : public esp::Port {
 public:
  FuzzPort(const uint8_t* d, size_t n, esp::Clock& clock, std::vector<uint8_t>& sent)
      : data_(d), size_(n), clock_(clock), sent_(sent) {}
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
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    sent_.insert(sent_.end(), d.begin(), d.end());
    return d.size();
  }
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
  std::vector<uint8_t>& sent_;
};

uint32_t Word(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool LowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  });
}

// The parsed response against the frame, field by field.
void CheckResponse(const uint8_t* data, size_t size) {
  auto r = esp::ParseResponse(std::span<const uint8_t>(data, size));
  Check(r.has_value() == (size >= 8 && data[0] == 0x01),
        "a frame is a response exactly when it starts with 0x01 and has a header");
  if (!r) return;
  Check(r->opcode == data[1], "opcode");
  Check(r->value == Word(data + 4), "value word");
  Check(r->data == std::vector<uint8_t>(data + 8, data + size), "data field");
  const auto& d = r->data;
  Check(esp::IsUnsupportedReply(*r) == (d.size() >= 2 && d[0] != 0 && d[1] == 0x05),
        "unknown-command reply");
  for (size_t pos : {0, 16, 20, 32}) {
    auto c = esp::CheckStatus("read register", *r, pos);
    if (d.size() >= pos + 2) {
      // The status bytes are there: they alone decide.
      Check(c.ok() == (d[pos] == 0), "status decision");
      if (c.ok()) {
        Check(c->value == r->value, "reply value");
        Check(c->data == std::vector<uint8_t>(d.begin(), d.begin() + static_cast<long>(pos)),
              "reply data before the status");
      } else {
        const esp::CommandError* e = c.error().Detail<esp::CommandError>();
        Check(e != nullptr && e->what == "read register" && e->status[0] == d[pos] &&
                  e->status[1] == d[pos + 1],
              "failure status");
        char text[64];
        std::snprintf(text, sizeof text, "failed to read register (status %02x %02x)", d[pos],
                      d[pos + 1]);
        Check(c.error().message() == text, "failure text");
      }
    } else {
      // Too short: always a failure, a command failure when it starts with one.
      Check(!c.ok(), "a short reply fails");
      const esp::CommandError* e = c.error().Detail<esp::CommandError>();
      bool failed = d.size() >= 2 && d[0] != 0;
      Check((e != nullptr) == failed, "short reply: command failure or not");
      if (failed) {
        Check(e->status[0] == d[0] && e->status[1] == d[1], "short reply: its status");
      } else {
        Check(c.error().message() ==
                  "read register: only got a " + std::to_string(d.size()) + " byte response",
              "short reply text");
      }
    }
  }
}

// Every frame the loader sent: a request (direction 0, its length field equal
// to its data) or a 4-byte acknowledgement of a flash read.
void CheckSent(const std::vector<uint8_t>& sent) {
  esp::SlipDecoder d;
  d.Append(sent);
  for (;;) {
    auto f = d.Next();
    Check(f.ok(), "the loader's own frames decode");
    if (!f->has_value()) break;
    const std::vector<uint8_t>& frame = **f;
    if (frame.size() == 4) continue;
    Check(frame.size() >= 8 && frame[0] == 0x00, "request header");
    Check(static_cast<size_t>(frame[2] | frame[3] << 8) == frame.size() - 8, "request length");
  }
  Check(!d.in_frame(), "no frame left open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pure parser first.
  CheckResponse(data, size);
  // Then the loader over a line that says exactly these bytes.
  sim::VirtualClock clock;
  std::vector<uint8_t> sent;
  {
    esp::Loader loader(std::make_unique<FuzzPort>(data, size, clock, sent), nullptr, clock);
    if (!loader.Connect({}, 1)) {
      if (auto chip = loader.Chip(); chip.ok()) Check(!chip->empty(), "chip name");
      if (auto mac = loader.MAC(); mac.ok()) {
        Check(mac->size() == 17, "MAC length");
        for (size_t i = 0; i < mac->size(); ++i) {
          Check(i % 3 == 2 ? (*mac)[i] == ':' : LowerHex(mac->substr(i, 1)), "MAC form");
        }
      }
      (void)loader.Security();
      if (auto id = loader.FlashSize(); id.ok()) {
        Check((id->size & (id->size - 1)) == 0, "flash size is 0 or a power of two");
        Check(id->jedec <= 0xFFFFFF, "JEDEC id has 24 bits");
      }
      if (auto md5 = loader.FlashMD5(0, 0x1000); md5.ok()) {
        Check(md5->size() == 32 && LowerHex(*md5), "MD5 as 32 lower-case hex digits");
      }
      if (auto bytes = loader.ReadFlash(0, 0x2000); bytes.ok()) {
        Check(bytes->size() == 0x2000, "a read returns what was asked");
      }
      (void)loader.AttachFlash(8u << 20);
      (void)loader.WriteFlash({{0, std::vector<uint8_t>(5000, 0x11)}});
    } else {
      (void)loader.ReadReg(0x40001000);
    }
  }
  CheckSent(sent);
  return 0;
}
