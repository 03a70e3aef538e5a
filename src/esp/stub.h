// The flasher stub carried inside the program: esptool-js's ESP32-C3 stub
// JSON, checked against a pinned SHA-256 and embedded at build time
// (tools/stub/). Reading it has no side effects; all functions are
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace esp {

struct StubImage {
  uint32_t Entry = 0;  // start address
  std::vector<uint8_t> Text;
  uint32_t TextStart = 0;  // load address of Text
  std::vector<uint8_t> Data;
  uint32_t DataStart = 0;  // load address of Data
};

// The embedded JSON document, byte for byte as shipped by esptool-js.
std::string_view BundledStubJson();

// Parses a stub document ("entry", "text", "text_start", "data",
// "data_start"; Base64 for the byte fields). Errors name the bad key.
base::Result<StubImage> ParseStub(std::string_view json);

// Length of the bundled stub's code plus its data (6084 for the stub
// shipped with esptool-js 0.7.0), or the parse error.
base::Result<size_t> StubSize();

}  // namespace esp
