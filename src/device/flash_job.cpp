// The flash job: one image file written from offset 0, checked, verified by
// MD5, with the identity area copied first when the image would change it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "device/job.h"
#include "firmware/digest.h"

namespace device {
namespace {

constexpr uint32_t kBootloaderWindow = 0x8000;
constexpr int kFlashAttempts = 4;

std::string_view view(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Event stage(const char* s) {
  Event e;
  e.Type = EventType::kStage;
  e.Stage = s;
  return e;
}

Event logEvent(std::string_view line) {
  Event e;
  e.Type = EventType::kLog;
  e.Message = clip(line);
  return e;
}

base::Error flashImage(const base::CancelToken& ctx, const Connector& connect, const Emit& emit,
                       const Request& req) {
  auto image = validateImage(req);
  if (!image.ok()) return image.error();

  emit(stage("connecting"));
  auto opened = connect(req.Port, "default-reset", kFlashAttempts,
                        [&emit](std::string_view line) { emit(logEvent(line)); });
  if (!opened.ok()) {
    if (permissionDenied(opened.error())) {
      return coded("port_permission",
                   "No permission to open %s. Install the .deb package (it adds a udev rule) and "
                   "replug the device, or add yourself to the dialout group and log in again.",
                   req.Port.c_str());
    }
    return coded("connect", "%s", opened.error().message().c_str());
  }
  std::unique_ptr<Device> dev = std::move(*opened);
  struct Closer {
    base::CancelToken::Registration closing;
    Device& dev;
    ~Closer() {
      closing.Reset();
      (void)dev.Close();
    }
  } closer{closeOnDone(ctx, *dev), *dev};

  auto chip = dev->Chip();
  if (!chip.ok()) return coded("connect", "%s", chip.error().message().c_str());
  if (!isESP32C3(*chip)) {
    return coded("wrong_chip", "Detected %s; AI Velmora uses ESP32-C3", chip->c_str());
  }
  auto sec = dev->Security();
  if (!sec.ok()) {
    return coded("secure", "Could not confirm the security settings: %s",
                 sec.error().message().c_str());
  }
  if (sec->secure_boot || sec->flash_encryption) {
    return coded("secure", "Secure Boot or Flash Encryption is enabled on this device");
  }
  auto mac = dev->MAC();
  if (!mac.ok()) return coded("connect", "%s", mac.error().message().c_str());
  auto size = dev->Prepare(req.Baud != 0 ? req.Baud : kDefaultBaud);
  if (!size.ok()) return coded("connect", "%s", size.error().message().c_str());
  if (*size != 0x800000 && *size != 0x1000000 && *size != 0x2000000) {
    return coded("flash_size", "Flash size %s is smaller than the 8 MB AI Velmora flash",
                 orUnknown(esp::SizeName(*size)).c_str());
  }
  {
    Event e;
    e.Type = EventType::kIdentified;
    e.Chip = *chip;
    e.MAC = *mac;
    e.Flash = esp::SizeName(*size);
    emit(e);
  }
  if (!req.ExpectMAC.empty()) {
    if (compactMAC(*mac) != compactMAC(req.ExpectMAC)) {
      return coded("wrong_device", "This backup belongs to %s, but the connected device is %s",
                   req.ExpectMAC.c_str(), mac->c_str());
    }
    if (image->size() != *size) {
      return coded("image", "The backup is %d bytes but the device flash is %d bytes",
                   static_cast<int>(image->size()), static_cast<int>(*size));
    }
  }
  if (auto err = protectCardID(*dev, *image, *mac, req, emit)) return err;

  emit(stage("writing"));
  std::vector<esp::Segment> segments{esp::Segment{0, std::move(*image)}};
  if (auto err = dev->Write(segments, percent(emit))) {
    return coded("write", "Write failed: %s", err.message().c_str());
  }
  emit(stage("verifying"));
  if (auto err = verify(*dev, segments)) return coded("write", "%s", err.message().c_str());

  Event progress;
  progress.Type = EventType::kProgress;
  progress.Percent = 100;
  emit(progress);
  emit(stage("resetting"));
  const bool restarted = dev->Reset().ok();
  if (!restarted) emit(logEvent("The device did not restart by itself; unplug and replug USB"));
  Event done;
  done.Type = EventType::kComplete;
  done.MAC = *mac;
  done.Restarted = restarted;
  emit(done);
  return {};
}

}  // namespace

base::Error Runner::Flash(const base::CancelToken& ctx, const Request& req,
                          const Emit& emit) const {
  if (!portPresent(req.Port)) {
    return coded("no_device",
                 "No device on %s. Plug in the AI Velmora, refresh the list and choose it again.",
                 req.Port.c_str());
  }
  const Connector connect = connector();
  return guard([&] { return flashImage(ctx, connect, emit, req); });
}

base::Result<std::vector<uint8_t>> validateImage(const Request& req) {
  const int fd = ::open(req.Image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return coded("image", "%s", base::OsError("open", req.Image, errno).message().c_str());
  std::vector<uint8_t> bytes;
  {
    constexpr size_t kLimit = kMaxImage + 1;
    bytes.resize(kLimit);
    size_t got = 0;
    while (got < kLimit) {
      const ssize_t n = ::read(fd, bytes.data() + got, kLimit - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        return coded("image", "%s", base::OsError("read", req.Image, e).message().c_str());
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
  }
  if (bytes.empty()) return coded("image", "Firmware file is empty");
  if (static_cast<int64_t>(bytes.size()) > kMaxImage) {
    return coded("image", "Firmware is larger than the 8 MB AI Velmora flash");
  }
  if (req.Size != 0 && req.Size != static_cast<int64_t>(bytes.size())) {
    return coded("checksum", "Firmware size does not match the catalog");
  }
  if (firmware::Sha256Hex(view(bytes)) != lower(req.SHA256)) {
    return coded("checksum", "Firmware SHA-256 mismatch");
  }
  if (bytes.size() < 16 || bytes[0] != 0xE9) return coded("image", "Not an ESP firmware image");
  const unsigned chip = bytes[12] | (bytes[13] << 8);
  if (chip != 5) {
    return coded("image_chip", "Firmware is not built for ESP32-C3 (chip id 0x%04x)", chip);
  }
  const size_t window = std::min<size_t>(bytes.size(), kBootloaderWindow);
  if (auto err = checkBootloader(std::vector<uint8_t>(bytes.begin(), bytes.begin() + window))) {
    return coded("image", "%s", err.message().c_str());
  }
  return bytes;
}

base::Error checkBootloader(const std::vector<uint8_t>& b) {
  if (b.size() < 24) return base::Error::New("bootloader image is truncated");
  const int count = b[1];
  size_t p = 24;
  uint8_t sum = 0xEF;
  for (int i = 0; i < count; ++i) {
    if (p + 8 > b.size()) {
      return base::Error::New("bootloader segment " + std::to_string(i) + " is truncated");
    }
    const uint64_t len = uint64_t{b[p + 4]} | (uint64_t{b[p + 5]} << 8) |
                         (uint64_t{b[p + 6]} << 16) | (uint64_t{b[p + 7]} << 24);
    p += 8;
    if (len > b.size() - p) {
      return base::Error::New("bootloader segment " + std::to_string(i) + " is truncated");
    }
    for (uint64_t k = 0; k < len; ++k) sum ^= b[p + k];
    p += len;
  }
  const size_t at = p - (p % 16) + 15;
  if (at >= b.size()) return base::Error::New("bootloader checksum is missing");
  if (b[at] != sum) return base::Error::New("bootloader checksum mismatch");
  return {};
}

base::Error protectCardID(Device& dev, const std::vector<uint8_t>& image, const std::string& mac,
                          const Request& req, const Emit& emit) {
  if (image.size() <= kCardIDOffset) return {};
  // Past this point the write erases at least one sector of the area, so a
  // card whose area cannot be read, or whose keys cannot be saved, is left
  // alone: nothing else holds a copy of its identity.
  auto failed = [&emit](const base::Error& err) {
    emit(logEvent("Could not back up cardid: " + err.message()));
    return coded("cardid_backup",
                 "Could not keep a copy of the device's cardid identity area, so nothing was "
                 "written: %s",
                 err.message().c_str());
  };
  auto area = dev.Read(kCardIDOffset, kCardIDSize, {});
  if (!area.ok()) return failed(area.error());
  const std::string status = cardIDStatus(*area);
  const size_t covered = std::min<size_t>(image.size(), kCardIDEnd) - kCardIDOffset;
  const bool same_bytes = area->size() == kCardIDSize &&
                          std::equal(image.begin() + kCardIDOffset,
                                     image.begin() + kCardIDOffset + covered, area->begin());
  const bool unchanged = image.size() >= kCardIDEnd && same_bytes;

  // A picked file or a play that carries an identity of its own must not
  // replace the card's: that is how one card's keys end up on another. A
  // backup written back has already been matched to its card by MAC.
  if (req.ExpectMAC.empty() && status == "keys" && !same_bytes) {
    std::vector<uint8_t> carried(kCardIDSize, 0xFF);
    std::copy(image.begin() + kCardIDOffset, image.begin() + kCardIDOffset + covered,
              carried.begin());
    if (cardIDStatus(carried) == "keys") {
      return coded("wrong_device",
                   "This image carries the cardid identity of another device; it would replace "
                   "the identity of %s",
                   mac.c_str());
    }
  }
  if (req.BackupDir.empty()) return {};

  if (status != "blank_ff" && status != "blank_00" && !unchanged) {
    std::string folder_name;
    for (char c : mac) {
      if (c != ':') folder_name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string folder = base::JoinPath(req.BackupDir, "cardid", folder_name);
    if (auto err = base::MkdirAll(folder, 0755)) return failed(err);
    const std::string stem = firmware::Sha256Hex(view(*area)).substr(0, 16);
    const std::string file = base::JoinPath(folder, stem + ".bin");
    // A copy saved before is trusted only when it still holds these bytes.
    auto saved = base::ReadFile(file);
    if (!saved.ok() || *saved != view(*area)) {
      if (auto err = base::WriteFileAtomic(file, view(*area), 0644)) return failed(err);
    }
    emit(logEvent("cardid backed up to " + file));
  }
  Event e;
  e.Type = EventType::kCardID;
  e.Status = status;
  e.Overwrite = !unchanged;
  emit(e);
  return {};
}

}  // namespace device
