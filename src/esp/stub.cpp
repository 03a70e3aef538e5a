/*
 * Reads the flasher stub embedded in the program and loads it into the chip's RAM. ParseStub turns
 * the JSON document into a StubImage, with helpers that report the offending key. Loader::RunStub
 * uploads Text and then Data in fixed-size RAM blocks and jumps to Entry. It then waits for the
 * stub's four-byte greeting before marking the stub as running.
 */
#include "esp/stub.h"

#include "base/json.h"
#include "esp/format.h"
#include "esp/loader.h"

namespace esp {

// Defined by the file generated from the npm package (tools/stub/).
extern const unsigned char kBundledStubJson[];
extern const size_t kBundledStubJsonSize;

// A view over the embedded bytes, sized by kBundledStubJsonSize, so it needs no terminating NUL
// and copies nothing.
std::string_view BundledStubJson() {
  return {reinterpret_cast<const char*>(kBundledStubJson), kBundledStubJsonSize};
}

namespace {

// Accepts only unsigned JSON integers up to 0xFFFFFFFF. Negative numbers and missing keys give the
// same error.
base::Result<uint32_t> WordField(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFull) {
    return base::Error::New(Format("stub key %s is missing or not a 32-bit number", key));
  }
  return static_cast<uint32_t>(it->get<uint64_t>());
}

base::Result<std::vector<uint8_t>> BytesField(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) {
    return base::Error::New(Format("stub key %s is missing or not text", key));
  }
  // The Base64 text is decoded here. A decoding failure is wrapped with the key name.
  auto bytes = base::Base64Decode(it->get_ref<const std::string&>());
  if (!bytes.ok()) return base::Error::Wrap(Format("stub key %s", key), bytes.error());
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

base::Result<StubImage> ParseStub(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Error::New("stub document is not a JSON object");
  StubImage img;
  // Keys are checked in this order, so the first bad one is the one reported. img is filled only
  // after all five succeed.
  auto entry = WordField(*doc, "entry");
  if (!entry.ok()) return entry.error();
  auto text = BytesField(*doc, "text");
  if (!text.ok()) return text.error();
  auto text_start = WordField(*doc, "text_start");
  if (!text_start.ok()) return text_start.error();
  auto data = BytesField(*doc, "data");
  if (!data.ok()) return data.error();
  auto data_start = WordField(*doc, "data_start");
  if (!data_start.ok()) return data_start.error();
  img.Entry = *entry;
  img.Text = std::move(*text);
  img.TextStart = *text_start;
  img.Data = std::move(*data);
  img.DataStart = *data_start;
  return img;
}

// Parses the embedded document anew on each call. For the bundled stub this gives 5880 + 204 =
// 6084.
base::Result<size_t> StubSize() {
  auto img = ParseStub(BundledStubJson());
  if (!img.ok()) return img.error();
  return img->Text.size() + img->Data.size();
}

base::Error Loader::RunStub() {
  // Once a stub is marked running, nothing more is sent.
  if (stub_) return {};
  auto img = ParseStub(BundledStubJson());
  if (!img.ok()) return base::Error::Wrap("bundled flasher stub", img.error());
  logf("Uploading the flasher stub");
  constexpr uint32_t kRamBlock = 6144;
  const std::pair<const std::vector<uint8_t>*, uint32_t> parts[] = {{&img->Text, img->TextStart},
                                                                    {&img->Data, img->DataStart}};
  for (const auto& [bytes, address] : parts) {
    const uint32_t size = static_cast<uint32_t>(bytes->size());
    // Rounds up to whole blocks. For example, 5880 bytes take 1 block, and 7000 bytes take 2
    // blocks of 6144 and 856.
    const uint32_t blocks = (size + kRamBlock - 1) / kRamBlock;
    auto begin = check("enter RAM download mode", kOpMemBegin,
                       le({size, blocks, kRamBlock, address}), 0, 0, std::chrono::seconds(3));
    if (!begin.ok()) return begin.error();
    for (uint32_t seq = 0; seq < blocks; ++seq) {
      const size_t from = static_cast<size_t>(seq) * kRamBlock;
      const size_t len = std::min<size_t>(kRamBlock, size - from);
      std::span<const uint8_t> block(bytes->data() + from, len);
      // Each block is preceded by four words: its length, its sequence number and two zeros. The
      // block's checksum goes to check separately.
      auto payload = le({static_cast<uint32_t>(len), seq, 0, 0});
      payload.insert(payload.end(), block.begin(), block.end());
      auto wrote =
          check("write to RAM", kOpMemData, payload, checksum(block), 0, std::chrono::seconds(3));
      if (!wrote.ok()) return wrote.error();
    }
  }
  // The stub may start before its answer to this leaves the ROM, so a missing
  // answer is not a failure; the greeting below decides.
  (void)check("leave RAM download mode", kOpMemEnd, le({img->Entry == 0 ? 1u : 0u, img->Entry}), 0,
              0, std::chrono::milliseconds(200));
  auto hello = readPacket(std::chrono::seconds(3));
  if (!hello.ok()) return base::Error::Wrap("flasher stub did not start", hello.error());
  static constexpr uint8_t kOhai[] = {'O', 'H', 'A', 'I'};
  // The greeting must be exactly the four bytes O H A I. Any other reply is shown in hex, so "OH"
  // reads as 4f48.
  if (hello->size() != 4 || !std::equal(hello->begin(), hello->end(), kOhai)) {
    std::string hex;
    for (uint8_t b : *hello) hex += Format("%02x", b);
    return base::Error::New("flasher stub did not start: unexpected reply " + hex);
  }
  // stub_ is set only after the greeting, so any failure above leaves a later RunStub free to
  // retry.
  stub_ = true;
  logf("Flasher stub running");
  return {};
}

}  // namespace esp
