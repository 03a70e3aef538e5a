// CheckHeader over arbitrary bytes: never reads past them, and passes only
// what the rules pass.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "firmware/firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view b(reinterpret_cast<const char*>(data), size);
  base::Error err = firmware::CheckHeader(b);
  const bool plausible = size >= 16 && data[0] == 0xE9 && data[12] == 5 && data[13] == 0;
  if (err.ok() != plausible) std::abort();
  if (!err.ok() && !err.Is(firmware::ErrFirmwareEmpty) && !err.Is(firmware::ErrNotFirmware) &&
      !err.Is(firmware::ErrWrongChip)) {
    std::abort();
  }
  return 0;
}
