// InspectRecovery over arbitrary files: every failure is a FitError, every
// success describes an application that lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "firmware/digest.h"
#include "firmware/recovery.h"
#include "firmware_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = fuzzinput::File(data, size);
  base::Result<firmware::RecoveryImage> got = firmware::InspectRecovery(file, "");
  if (!got.ok()) {
    if (firmware::FitKindOf(got.error()).empty()) std::abort();
    return 0;
  }
  const firmware::RecoveryImage& image = *got;
  if (image.app_offset != (image.merged ? 0x10000 : 0)) std::abort();
  if (image.app_length <= 0 || image.app_length > 0x600000 ||
      image.app_offset + image.app_length > static_cast<int64_t>(file.size())) {
    std::abort();
  }
  if (image.sha256 != firmware::Sha256Hex(file)) std::abort();
  return 0;
}
