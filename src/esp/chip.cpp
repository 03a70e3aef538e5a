// Chip identification: what the chip is, its factory MAC, its security fuses.
#include "esp/format.h"
#include "esp/loader.h"
#include "esp/target_esp32c3.h"

namespace esp {

base::Result<std::string> Loader::Chip() {
  if (!stub_) {
    auto info = check("get security info", kOpGetSecurityInfo, {}, 0, 20, std::chrono::seconds(3));
    if (info.ok()) {
      const uint32_t id = ReadLE32(info->data.data() + 12);
      if (auto name = c3::ChipNameById(id)) return std::string(*name);
      return Format("unknown chip id %u", id);
    }
    // Older ROMs and the stub lack the command; the detection register serves.
  }
  auto magic = ReadReg(c3::kChipMagicReg);
  if (!magic.ok()) return magic.error();
  if (auto name = c3::ChipNameByMagic(*magic)) return std::string(*name);
  return Format("unknown chip (magic 0x%08x)", *magic);
}

base::Result<std::string> Loader::MAC() {
  auto w0 = ReadReg(c3::kEfuseMac0);
  if (!w0.ok()) return w0.error();
  auto w1 = ReadReg(c3::kEfuseMac1);
  if (!w1.ok()) return w1.error();
  const uint32_t a = *w0, b = *w1;
  return Format("%02x:%02x:%02x:%02x:%02x:%02x", (b >> 8) & 0xFF, b & 0xFF, (a >> 24) & 0xFF,
                (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

base::Result<SecurityFlags> Loader::Security() {
  auto rep2 = ReadReg(c3::kEfuseRdRepeat2);
  if (!rep2.ok()) return rep2.error();
  auto rep1 = ReadReg(c3::kEfuseRdRepeat1);
  if (!rep1.ok()) return rep1.error();
  SecurityFlags f;
  f.secure_boot = (*rep2 & c3::kEfuseSecureBootBit) != 0;
  // The encryption counter is on when an odd number of its bits is burnt.
  f.flash_encryption = (__builtin_popcount(*rep1 & c3::kEfuseCryptCntMask) & 1) != 0;
  return f;
}

}  // namespace esp
