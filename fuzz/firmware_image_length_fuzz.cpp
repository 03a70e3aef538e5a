// imageLength over arbitrary bytes. The first input byte chooses where the
// image starts (-1 to 254), the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "firmware/recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t start = static_cast<int64_t>(data[0]) - 1;
  const std::string_view b(reinterpret_cast<const char*>(data + 1), size - 1);
  base::Result<int64_t> length = firmware::imageLength(b, start);
  if (length.ok()) {
    // A length always ends on a 16-byte boundary (checksum, then maybe 32
    // hash bytes) and lies inside the file.
    if (*length < 32 || *length % 16 != 0 || start + *length > static_cast<int64_t>(b.size())) {
      std::abort();
    }
  } else if (firmware::FitKindOf(length.error()) != "image") {
    std::abort();
  }
  return 0;
}
