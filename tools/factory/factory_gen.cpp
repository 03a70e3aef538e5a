// Makes the factory firmware set that the program carries.
//
// The maker's own files are not part of the source tree, so by default this
// writes deterministic stand-ins: structurally valid images of the right
// kind with exactly the names and sizes of the set (same bytes on every
// machine: a fixed-seed generator, no clock, no host data). With "import" it
// takes the maker's real files from a folder instead. Either way it writes a
// header with the SHA-256 of each file, so the digests the program checks
// against are the ones of the bytes it carries.
//
// usage: zedad_factory_gen generate OUT_DIR
//        zedad_factory_gen import SOURCE_DIR OUT_DIR
// writes OUT_DIR/firmware/<name> and OUT_DIR/factory_digests.h
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "firmware/digest.h"
#include "firmware/image_writer.h"

namespace fs = std::filesystem;

namespace {

struct SetFile {
  const char* name;
  const char* symbol;  // of its digest constant
  size_t size;
};

// Names and sizes of the set; the offsets live in the program's table.
constexpr SetFile kSet[] = {
    {"bootloader.bin", "kBootloaderSha256", 22496},
    {"partition-table.bin", "kPartitionTableSha256", 3072},
    {"quenda_card.bin", "kQuendaCardSha256", 2665312},
    {"imgava.bin", "kImgavaSha256", 1048576},
};

// xorshift32: fixed seed, fixed width, so the output never depends on the host.
class Stream {
 public:
  explicit Stream(uint32_t seed) : state_(seed ? seed : 1) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  uint32_t state_;
};

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Segment bytes that look like code and data to a compressor: words drawn
// mostly from a small vocabulary, one in four random. Real firmware
// compresses to about half, and so does this.
std::string CodeLike(size_t length, uint32_t seed) {
  Stream s(seed);
  uint32_t vocabulary[256];
  for (uint32_t& w : vocabulary) w = s.Next();
  std::string out;
  out.reserve(length + 4);
  while (out.size() < length) {
    const uint32_t pick = s.Next();
    PutLe32(out, (pick & 3) == 0 ? s.Next() : vocabulary[(pick >> 8) & 0xFF]);
  }
  out.resize(length);
  return out;
}

std::string FixedText(const std::string& text, size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, '\0');
  return out;
}

// The application description that ESP-IDF places at the start of the first
// data segment (esp_app_desc_t, 256 bytes).
std::string AppDescription() {
  std::string d;
  PutLe32(d, 0xABCD5432);  // magic word
  PutLe32(d, 0);           // secure version
  d.append(8, '\0');
  d += FixedText("v1.1.2", 32);
  d += FixedText("quenda_card", 32);
  d += FixedText("00:00:00", 16);
  d += FixedText("Jan  1 2026", 16);
  d += FixedText("v5.1.2", 32);
  d += firmware::Sha256("quenda_card stand-in");  // ELF SHA-256
  d.append(4, '\0');                              // eFuse block revisions
  d.push_back(16);                                // MMU page size: 64 KiB
  d.append(3 + 72, '\0');                         // reserved
  return d;
}

std::string Bootloader() {
  firmware::ImageSpec spec;
  spec.entry_point = 0x403CC71A;
  // 24 + 3 * 8 header bytes + 22400 data bytes end at 22448; the checksum
  // makes 22464 and the hash 22496.
  spec.segments = {
      {0x3FCD5820, CodeLike(2464, 0xB0071)},
      {0x403CC710, CodeLike(9632, 0xB0072)},
      {0x403CE710, CodeLike(10304, 0xB0073)},
  };
  return firmware::WriteImage(spec);
}

std::string PartitionTable() {
  return firmware::WriteTable({
      {"nvs", 1, 0x02, 0x9000, 0x6000},
      {"phy_init", 1, 0x01, 0xF000, 0x1000},
      {"factory", 0, 0x00, 0x10000, 0x300000},
      {"imgstore", 1, 0x82, 0x310000, 0x20000},
      {"imgframe", 1, 0x82, 0x330000, 0x26000},
      {"cardid", 1, 0x02, 0x356000, 0x4000},
      {"imguser", 1, 0x82, 0x35A000, 0x20000},
      {"audio", 1, 0x82, 0x37A000, 0x80000},
      {"imgava", 1, 0x82, 0x3FA000, 0x100000},
      {"recovery", 0, 0x20, 0x700000, 0x100000},
  });
}

std::string Application() {
  firmware::ImageSpec spec;
  spec.entry_point = 0x40380080;
  // 24 + 6 * 8 header bytes + 2665192 data bytes end at 2665264; the
  // checksum makes 2665280 and the hash 2665312.
  const std::string description = AppDescription();
  std::string drom = description + CodeLike(612320 - description.size(), 0xA9901);
  spec.segments = {
      {0x3C0A0020, std::move(drom)},          {0x3FC8C600, CodeLike(15360, 0xA9902)},
      {0x40380000, CodeLike(65536, 0xA9903)}, {0x42000020, CodeLike(1901568, 0xA9904)},
      {0x40390000, CodeLike(8192, 0xA9905)},  {0x3FC90000, CodeLike(62216, 0xA9906)},
  };
  return firmware::WriteImage(spec);
}

// The avatar picture partition: "AVA1", a version, a count and eight 64x64
// RGB565 pictures; the rest is erased flash.
std::string Avatars() {
  std::string out = "AVA1";
  PutLe32(out, 1);
  constexpr uint32_t kCount = 8;
  constexpr uint32_t kSide = 64;
  PutLe32(out, kCount);
  for (uint32_t n = 0; n < kCount; ++n) {
    for (uint32_t y = 0; y < kSide; ++y) {
      for (uint32_t x = 0; x < kSide; ++x) {
        const uint32_t r = (x + n * 4) & 0x1F, g = (y + n * 8) & 0x3F, b = (x ^ y ^ n) & 0x1F;
        const uint32_t pixel = r << 11 | g << 5 | b;
        out.push_back(static_cast<char>(pixel & 0xFF));
        out.push_back(static_cast<char>(pixel >> 8));
      }
    }
  }
  out.resize(1048576, static_cast<char>(0xFF));
  return out;
}

bool WriteIfChanged(const fs::path& path, const std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old == bytes) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

bool ReadAll(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "generate" && argc == 3) || (mode == "import" && argc == 4))) {
    std::cerr << "usage: zedad_factory_gen generate OUT_DIR\n"
                 "       zedad_factory_gen import SOURCE_DIR OUT_DIR\n";
    return 2;
  }
  const fs::path out_dir = argv[argc - 1];
  std::error_code ec;
  fs::create_directories(out_dir / "firmware", ec);
  if (ec) {
    std::cerr << "zedad_factory_gen: cannot create " << out_dir / "firmware"
              << ": " << ec.message() << "\n";
    return 1;
  }

  std::string header = "// Generated by zedad_factory_gen (" + mode +
                       "); do not edit.\n#pragma once\n\n"
                       "namespace factory::digests {\n\n";
  for (const SetFile& file : kSet) {
    std::string bytes;
    if (mode == "import") {
      const fs::path source = fs::path(argv[2]) / file.name;
      if (!ReadAll(source, bytes)) {
        std::cerr << "zedad_factory_gen: cannot read " << source << "\n";
        return 1;
      }
    } else if (file.name == std::string("bootloader.bin")) {
      bytes = Bootloader();
    } else if (file.name == std::string("partition-table.bin")) {
      bytes = PartitionTable();
    } else if (file.name == std::string("quenda_card.bin")) {
      bytes = Application();
    } else {
      bytes = Avatars();
    }
    // The restore job writes each file at a fixed offset: a file of another
    // size would overlap its neighbour or leave stale flash behind.
    if (bytes.size() != file.size) {
      std::cerr << "zedad_factory_gen: " << file.name << " is " << bytes.size()
                << " bytes, the set needs exactly " << file.size << "\n";
      return 1;
    }
    if (!WriteIfChanged(out_dir / "firmware" / file.name, bytes)) {
      std::cerr << "zedad_factory_gen: cannot write " << out_dir / "firmware" / file.name << "\n";
      return 1;
    }
    header += "inline constexpr char " + std::string(file.symbol) + "[] =\n    \"" +
              firmware::Sha256Hex(bytes) + "\";\n";
  }
  header += "\n}  // namespace factory::digests\n";
  if (!WriteIfChanged(out_dir / "factory_digests.h", header)) {
    std::cerr << "zedad_factory_gen: cannot write " << out_dir / "factory_digests.h"
              << "\n";
    return 1;
  }
  return 0;
}
