// SLIP decoder: arbitrary line bytes, cut into arbitrary reads, must decode
// without crashing, and every decoded frame must survive re-encoding.
#include <cstdint>
#include <cstdlib>

#include "esp/slip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;  // read sizes
  esp::SlipDecoder d;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 1; i < size; i += step) {
    d.Append(std::span<const uint8_t>(data + i, std::min(step, size - i)));
    for (;;) {
      auto f = d.Next();
      if (!f.ok()) continue;  // bad escape: the decoder moves on
      if (!f->has_value()) break;
      if ((*f)->empty()) std::abort();  // empty frames are never produced
      frames.push_back(std::move(**f));
    }
  }
  for (const auto& f : frames) {
    esp::SlipDecoder again;
    again.Append(esp::SlipEncode(f));
    auto back = again.Next();
    if (!back.ok() || !back->has_value() || **back != f) std::abort();
  }
  return 0;
}
