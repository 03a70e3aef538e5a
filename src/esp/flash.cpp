// Flash operations over the flasher stub: identification, attach, baud rate,
// compressed writes, streamed reads, MD5 and the watchdog restart.
#include <openssl/evp.h>
#include <zlib.h>

#include <cmath>

#include "esp/format.h"
#include "esp/loader.h"
#include "esp/target_esp32c3.h"

namespace esp {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The compressed write block size of 16 KiB. Both the block count sent to the chip and the
// per-block decompressed counts are derived from it.
constexpr uint32_t kFlashBlock = 0x4000;
constexpr Duration kDefaultTimeout = seconds(3);

// Owns an OpenSSL EVP MD5 context that is freed together with the object. Final writes the 16-byte
// digest into a fresh array.
class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  void Update(std::span<const uint8_t> d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::array<uint8_t, 16> Final() {
    std::array<uint8_t, 16> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Produces lowercase hex with the high nibble first, so 0xAB becomes "ab". This matches the
// lowercased ROM MD5 text, so writeSegment can compare digests as strings.
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Allocates the zlib worst case from compressBound, then shrinks to the length that compress2
// writes back into bound. Uses compression level 9.
base::Result<std::vector<uint8_t>> Deflate9(std::span<const uint8_t> data) {
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> out(bound);
  int rc = compress2(out.data(), &bound, data.data(), static_cast<uLong>(data.size()), 9);
  if (rc != Z_OK) return base::Error::New(Format("compress: zlib error %d", rc));
  out.resize(bound);
  return out;
}

}  // namespace

// Scales linearly per million bytes in floating point. For example, 40 s and 1052672 bytes give
// 4e10 × 1052672 / 1e6 = 42106880000 ns.
Duration timeoutPerMB(Duration per_mb, uint64_t bytes) {
  const double ns = static_cast<double>(per_mb.count()) * static_cast<double>(bytes) / 1e6;
  return Duration(static_cast<int64_t>(ns));
}

Duration clampTimeout(Duration d) {
  if (d < seconds(3)) return seconds(3);
  if (d > seconds(240)) return seconds(240);
  return d;
}

// Exact MiB multiples print as MB, and zero or negative values print as an empty string. Anything
// else prints as whole KiB rounded down, so 0x180000 gives 1536KB and 1023 gives 0KB.
std::string SizeName(int64_t n) {
  constexpr int64_t kMiB = 1 << 20;
  if (n >= kMiB && n % kMiB == 0) return Format("%lldMB", static_cast<long long>(n / kMiB));
  if (n <= 0) return "";
  return Format("%lldKB", static_cast<long long>(n / 1024));
}

// Saves both user registers and programs the read length, the command phase and the opcode. It
// then clears the data word, starts the transfer and polls up to ten times for the start bit to
// clear. The saved user registers are restored before the masked data word is returned.
base::Result<uint32_t> Loader::spiCommand(uint8_t opcode, int bits) {
  using namespace c3;
  auto user = ReadReg(kSpiUser);
  if (!user.ok()) return user.error();
  auto user2 = ReadReg(kSpiUser2);
  if (!user2.ok()) return user2.error();
  const std::pair<uint32_t, uint32_t> writes[] = {
      {kSpiMisoDlen, static_cast<uint32_t>(bits - 1)},
      {kSpiUser, kSpiUserCommandMiso},
      {kSpiUser2, kSpiUser2CommandBits | opcode},
      {kSpiW0, 0},
      {kSpiCmd, kSpiCmdUsr},
  };
  for (const auto& [reg, value] : writes) {
    if (auto err = WriteReg(reg, value)) return err;
  }
  for (int i = 0; i < 10; ++i) {
    auto cmd = ReadReg(kSpiCmd);
    if (!cmd.ok()) return cmd.error();
    if ((*cmd & kSpiCmdUsr) != 0) continue;
    auto result = ReadReg(kSpiW0);
    if (!result.ok()) return result.error();
    if (auto err = WriteReg(kSpiUser, *user)) return err;
    if (auto err = WriteReg(kSpiUser2, *user2)) return err;
    // A 32-bit read is returned unmasked because 1u << 32 would be undefined.
    if (bits >= 32) return *result;
    return *result & ((1u << bits) - 1);
  }
  return base::Error::New("SPI flash command did not complete");
}

// The capacity code is the top byte of the 24-bit id, and jedec keeps the raw id. A code with no
// entry, such as the 0x2A in the tests, leaves the size at 0.
base::Result<FlashId> Loader::FlashSize() {
  auto id = spiCommand(c3::kSpiFlashReadId, 24);
  if (!id.ok()) return id.error();
  FlashId out;
  out.jedec = *id;
  out.size = c3::FlashSizeByCapacityCode(static_cast<uint8_t>(*id >> 16));
  return out;
}

// The attach payload is zeros: four bytes under the stub and eight under the ROM. flash_size_ is
// stored only after both commands succeed, and WriteFlash checks segments against it.
base::Error Loader::AttachFlash(uint32_t size) {
  std::vector<uint8_t> zeros(stub_ ? 4 : 8, 0);
  auto attach = check("attach SPI flash", kOpSpiAttach, zeros, 0, 0, kDefaultTimeout);
  if (!attach.ok()) return attach.error();
  auto params = check("set SPI flash parameters", kOpSpiSetParams,
                      le({0, size, 0x10000, 0x1000, 0x100, 0xFFFF}), 0, 0, kDefaultTimeout);
  if (!params.ok()) return params.error();
  flash_size_ = size;
  return {};
}

// The stub also receives the current host rate, while the ROM receives 0. The reply comes at the
// old rate, so the host port switches afterwards. The 50 ms pause and the flush then drop whatever
// arrived during the switch.
base::Error Loader::ChangeBaud(int rate) {
  const uint32_t old_rate = stub_ ? static_cast<uint32_t>(port_->BaudRate()) : 0;
  auto r = command(kOpChangeBaud, le({static_cast<uint32_t>(rate), old_rate}), 0, kDefaultTimeout);
  if (!r.ok()) return base::Error::Wrap("change baud rate", r.error());
  if (auto err = port_->SetBaudRate(rate)) return err;
  clock_.Sleep(milliseconds(50));
  flushInput();
  return {};
}

// Allows 8 s per million bytes, clamped, so 4096 bytes waits 3 s. The stub replies with 16 raw
// bytes, which are hex-encoded. The ROM replies with 32 hex characters, which are lowercased so
// both forms equal the Hex output.
base::Result<std::string> Loader::FlashMD5(uint32_t offset, uint32_t size) {
  const Duration timeout = clampTimeout(timeoutPerMB(seconds(8), size));
  auto r =
      check("calculate MD5", kOpSpiFlashMD5, le({offset, size, 0, 0}), 0, stub_ ? 16 : 32, timeout);
  if (!r.ok()) return r.error();
  if (stub_) return Hex(r->data);
  std::string text(r->data.begin(), r->data.end());
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// For each compressed block, records the running decompressed total once total_in has passed that
// block's end; one inflate call may record several blocks. Counts are exact to one 4096-byte
// output chunk. Any counts still missing at the stream end take the final total, so the last count
// equals the uncompressed size.
base::Result<std::vector<uint64_t>> uncompressedPerBlock(std::span<const uint8_t> compressed,
                                                         size_t block_size) {
  const size_t n = (compressed.size() + block_size - 1) / block_size;
  std::vector<uint64_t> counts;
  counts.reserve(n);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::Error::New("inflate: cannot start");
  // zlib reports in total_in exactly the input bytes it has taken, like a
  // byte-at-a-time reader would, so block boundaries are attributed exactly.
  zs.next_in = const_cast<Bytef*>(compressed.data());
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::vector<uint8_t> out(4096);
  uint64_t sum = 0;
  for (;;) {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    sum += out.size() - zs.avail_out;
    const uint64_t consumed = zs.total_in;
    while (counts.size() < n && block_size * (counts.size() + 1) <= consumed) counts.push_back(sum);
    if (rc == Z_STREAM_END) break;
    // No input left while the stream is unfinished means the data was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return base::Error::New("inflate: unexpected end of compressed data");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : Format("zlib error %d", rc);
      inflateEnd(&zs);
      return base::Error::New("inflate: " + msg);
    }
  }
  inflateEnd(&zs);
  while (counts.size() < n) counts.push_back(sum);
  return counts;
}

// Sends the begin command with the uncompressed size, block count, block size and offset. Each
// block then goes out with its sequence number and checksum. Finally, the chip's MD5 of the region
// must equal the local MD5 of the uncompressed data.
base::Error Loader::writeSegment(uint32_t offset, const std::vector<uint8_t>& data,
                                 const std::function<void(uint64_t)>& on_block) {
  auto compressed = Deflate9(data);
  if (!compressed.ok()) return compressed.error();
  auto counts = uncompressedPerBlock(*compressed, kFlashBlock);
  if (!counts.ok()) return counts.error();
  logf("Writing %d bytes at 0x%08x (%d compressed)", static_cast<int>(data.size()), offset,
       static_cast<int>(compressed->size()));
  const uint32_t n = static_cast<uint32_t>((compressed->size() + kFlashBlock - 1) / kFlashBlock);
  auto begin = check("enter compressed flash mode", kOpFlashDeflBegin,
                     le({static_cast<uint32_t>(data.size()), n, kFlashBlock, offset, 0}), 0, 0,
                     kDefaultTimeout);
  if (!begin.ok()) return begin.error();
  for (uint32_t i = 0; i < n; ++i) {
    const size_t from = static_cast<size_t>(i) * kFlashBlock;
    const size_t len = std::min<size_t>(kFlashBlock, compressed->size() - from);
    std::span<const uint8_t> block(compressed->data() + from, len);
    // Each block's wait scales with what it decompresses to, plus 4096. A single block holding 1
    // MiB of zeros waits 40 s × 1052672 / 1e6 ≈ 42.1 s.
    const uint64_t covered = (*counts)[i] - (i > 0 ? (*counts)[i - 1] : 0);
    const Duration timeout = clampTimeout(timeoutPerMB(seconds(40), covered + 4096));
    auto payload = le({static_cast<uint32_t>(len), i, 0, 0});
    payload.insert(payload.end(), block.begin(), block.end());
    const std::string what = Format("write compressed block %u", i);
    // Allows three attempts in all. The first two failures are only logged, and the third returns
    // the check error unchanged.
    for (int attempt = 1;; ++attempt) {
      auto r = check(what, kOpFlashDeflData, payload, checksum(block), 0, timeout);
      if (r.ok()) break;
      if (attempt == 3) return r.error();
      logf("Retrying block %u: %s", i, r.error().message().c_str());
    }
    // Reports the cumulative uncompressed count through this block, not the compressed bytes sent.
    if (on_block) on_block((*counts)[i]);
  }
  MD5 md5;
  md5.Update(data);
  const std::string local = Hex(md5.Final());
  auto remote = FlashMD5(offset, static_cast<uint32_t>(data.size()));
  if (!remote.ok()) return remote.error();
  if (*remote != local) {
    return base::Error::New(Format("verify at 0x%x failed: flash MD5 %s, expected %s", offset,
                                   remote->c_str(), local.c_str()));
  }
  logf("Hash of data at 0x%08x verified", offset);
  return {};
}

// Needs the stub. With a known flash size, every segment is checked before anything is sent; for
// example, 0x7F0000 + 0x20000 = 0x810000 exceeds 8 MiB. Progress adds the sizes of finished
// segments to the current count, and one end command follows the last segment.
base::Error Loader::WriteFlash(const std::vector<Segment>& segments, const Progress& progress) {
  if (!stub_) return base::Error::New("writing flash needs the flasher stub");
  uint64_t total = 0;
  for (const Segment& s : segments) total += s.Data.size();
  if (flash_size_ > 0) {
    for (const Segment& s : segments) {
      if (static_cast<uint64_t>(s.Offset) + s.Data.size() > flash_size_) {
        return base::Error::New(Format("data at 0x%x does not fit in the %s flash", s.Offset,
                                       SizeName(flash_size_).c_str()));
      }
    }
  }
  uint64_t done = 0;
  for (const Segment& s : segments) {
    auto err = writeSegment(s.Offset, s.Data, [&](uint64_t count) {
      if (progress) progress(done + count, total);
    });
    if (err) return err;
    done += s.Data.size();
  }
  auto end = check("leave compressed flash mode", kOpFlashDeflEnd, le({1}), 0, 0, kDefaultTimeout);
  return end.ok() ? base::Error() : end.error();
}

// Needs the stub. Each full 0x1000 packet is acknowledged with the running total. A shorter packet
// is accepted only if it completes the request. For 0x1800 bytes that means acknowledgements of
// 0x1000 and then 0x1800. A final 16-byte packet must equal the MD5 of all the data.
base::Result<std::vector<uint8_t>> Loader::ReadFlash(uint32_t offset, uint32_t size,
                                                     const Progress& progress) {
  if (!stub_) return base::Error::New("reading flash needs the flasher stub");
  constexpr uint32_t kPacket = 0x1000;
  auto begin =
      check("read flash", kOpReadFlash, le({offset, size, kPacket, 0x40}), 0, 0, kDefaultTimeout);
  if (!begin.ok()) return begin.error();
  std::vector<uint8_t> out;
  out.reserve(size);
  MD5 md5;
  while (out.size() < size) {
    auto frame = readPacket(kDefaultTimeout);
    if (!frame.ok()) {
      return base::Error::Wrap(
          Format("read flash at 0x%x", offset + static_cast<uint32_t>(out.size())), frame.error());
    }
    out.insert(out.end(), frame->begin(), frame->end());
    md5.Update(*frame);
    if (out.size() >= size || frame->size() >= kPacket) {
      if (auto err = writePacket(le({static_cast<uint32_t>(out.size())}))) return err;
      if (progress) progress(out.size(), size);
    } else {
      return base::Error::New(Format("corrupt read: expected 0x%x bytes, got 0x%x", kPacket,
                                     static_cast<unsigned>(frame->size())));
    }
  }
  // A packet running past the requested size ends the loop but is refused here.
  if (out.size() > size) return base::Error::New("read more than requested");
  auto digest = readPacket(kDefaultTimeout);
  if (!digest.ok()) return base::Error::Wrap("read flash digest", digest.error());
  if (digest->size() != 16) {
    return base::Error::New(
        Format("expected an MD5 digest, got %d bytes", static_cast<int>(digest->size())));
  }
  const auto local = md5.Final();
  if (!std::equal(local.begin(), local.end(), digest->begin())) {
    return base::Error::New("read flash: MD5 mismatch");
  }
  return out;
}

// The two config registers are written only while the write-protect register holds the key, which
// is cleared afterwards. The 500 ms sleep gives the restart time to happen.
base::Error Loader::WatchdogReset() {
  using namespace c3;
  if (auto err = WriteReg(kRtcWdtWprotect, kRtcWdtWkey)) return err;
  if (auto err = WriteReg(kRtcWdtConfig1, kRtcWdtResetTicks)) return err;
  if (auto err = WriteReg(kRtcWdtConfig0, kRtcWdtResetConfig0)) return err;
  if (auto err = WriteReg(kRtcWdtWprotect, 0)) return err;
  clock_.Sleep(milliseconds(500));
  return {};
}

}  // namespace esp
