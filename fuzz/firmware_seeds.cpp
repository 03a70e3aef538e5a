// Writes the seed corpora of the firmware fuzz targets: the real images of
// the carried factory set and the hand-built edge cases of the image and
// table rules. Deterministic; run by the build.
//
// usage: zedad_firmware_seeds OUT_DIR   (writes OUT_DIR/<target>/<name>)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "factory/factory.h"
#include "firmware/image_writer.h"
#include "firmware/test_images.h"
#include "firmware_input.h"

namespace fs = std::filesystem;
using firmware::testing::App;
using firmware::testing::Merged;
using firmware::testing::PlayTable;

namespace {

// Any Put whose write fails sets this, and writing continues with the other seeds. main then
// returns 1, so a missing seed fails the build step.
bool failed = false;

// The error from create_directories is ignored. A folder that could not be made makes the open
// fail, and the flush check reports it as a write failure.
void Put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) {
    std::cerr << "zedad_firmware_seeds: cannot write " << dir / name << "\n";
    failed = true;
  }
}

// An absent carried file yields an empty string rather than an error, so the seeds built from it
// become empty or short inputs.
std::string CarriedFile(const std::string& name) {
  const embed::File* f = embed::Find(factory::CarriedFiles(), "firmware/" + name);
  return f ? std::string(f->data) : std::string();
}

// Fills the bytes with zeros, then sets 0xE9 at byte 0 and the chip at byte 12, leaving byte 13 at
// zero. This matches the check_header target's rule: Header(5, 16) passes, while Header(5, 15) is
// too short and Header(9, 16) has the wrong chip.
std::string Header(int chip, size_t size) {
  std::string h(size, '\0');
  if (size > 0) h[0] = static_cast<char>(0xE9);
  if (size > 13) h[12] = static_cast<char>(chip);
  return h;
}

// imageLength inputs carry the start (plus one) in their first byte.
std::string At(int start, const std::string& file) {
  // The start is stored as start + 1 so the target's data[0] - 1 recovers it. For example, -1 is
  // stored as 0 and 100 as 101, which keeps starts in -1..254.
  return std::string(1, static_cast<char>(start + 1)) + file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zedad_firmware_seeds OUT_DIR\n";
    return 2;
  }
  const fs::path out = argv[1];
  const std::string boot = CarriedFile("bootloader.bin");
  const std::string table = CarriedFile("partition-table.bin");
  const std::string app = CarriedFile("quenda_card.bin");
  // Lays the pieces out as in flash: the bootloader padded with 0xFF up to 0x8000, then the table,
  // padded again up to 0x10000, then the application.
  std::string factory_merged = boot;
  factory_merged.resize(0x8000, '\xFF');
  factory_merged += table;
  factory_merged.resize(0x10000, '\xFF');
  factory_merged += app;

  const fs::path header = out / "check_header";
  Put(header, "empty", "");
  Put(header, "15_bytes", Header(5, 15));
  Put(header, "chip_9", Header(9, 16));
  Put(header, "chip_5", Header(5, 16));
  Put(header, "factory_bootloader_head", boot.substr(0, 64));

  const fs::path length = out / "image_length";
  Put(length, "segments_end_at_40", At(0, App({8}, false)));
  Put(length, "hash", At(0, App({8, 16, 3})));
  Put(length, "hash_flag_without_hash", At(0, App({8}, true).substr(0, 48)));
  Put(length, "at_100", At(100, std::string(100, 'x') + App({40, 2})));
  Put(length, "negative_start", At(-1, App({8})));
  {
    std::string b = App({8});
    // Byte 1, which the seed's name treats as the segment count, is overwritten with 17 while the
    // body stays as built.
    b[1] = 17;
    Put(length, "17_segments", At(0, b));
  }
  Put(length, "factory_bootloader", At(0, boot));
  Put(length, "factory_app", At(0, app));

  const fs::path parse = out / "parse_table";
  const fs::path inspect = out / "inspect_recovery";
  // One application is shared by every table seed, so differences between layouts come from the
  // tables alone.
  const std::string small_app = App({200, 64});
  Put(parse, "factory_table", fuzzinput::Compact(table, small_app));
  Put(parse, "factory_merged", fuzzinput::Raw(factory_merged));
  Put(parse, "play_without_checksum",
      fuzzinput::Compact(firmware::WriteTable(PlayTable(), false), small_app));
  {
    // Storage starts at 0x710000, past 0x6B8000, which is the end the parse target allows for any
    // plan's target. It can therefore appear in a plan only at a new place.
    const std::vector<firmware::TableEntry> grows = {
        {"nvs", 1, 0x02, 0x9000, 0x6000},
        {"phy_init", 1, 0x01, 0xF000, 0x1000},
        {"factory", 0, 0x00, 0x10000, 0x700000},
        {"storage", 1, 0x82, 0x710000, 0x80000},
    };
    Put(parse, "storage_moved", fuzzinput::Compact(firmware::WriteTable(grows), small_app));
    Put(inspect, "storage_moved", fuzzinput::Compact(firmware::WriteTable(grows), small_app));
  }
  // Storage at 0x6B0000 with size 0x8000 ends exactly at 0x6B8000. The extra 0x1000 makes it end
  // one page past that.
  for (uint32_t extra : {0u, 0x1000u}) {
    std::vector<firmware::TableEntry> e = PlayTable();
    e[3] = {"storage", 1, 0x82, 0x6B0000, 0x8000 + extra};
    Put(parse, extra ? "boundary_plus_page" : "boundary",
        fuzzinput::Compact(firmware::WriteTable(e), small_app));
  }
  {
    std::vector<firmware::TableEntry> e = PlayTable();
    // ota_1 spans 0x610000 to 0x6C0000, and netcfg at 0x6BC000 lies inside that span.
    e.push_back({"ota_1", 0, 0x11, 0x610000, 0xB0000});
    e.push_back({"netcfg", 1, 0x02, 0x6BC000, 0x4000});
    Put(parse, "ota_conflict", fuzzinput::Compact(firmware::WriteTable(e), small_app));
    // Drops both added entries and adds recovery from 0x6C0000 to 0x800000, starting where ota_1
    // would have ended.
    e.pop_back();
    e.pop_back();
    e.push_back({"recovery", 0, 0x20, 0x6C0000, 0x140000});
    Put(parse, "with_recovery", fuzzinput::Compact(firmware::WriteTable(e), small_app));
  }

  Put(inspect, "merged_play", fuzzinput::Compact(firmware::WriteTable(PlayTable()), small_app));
  Put(inspect, "factory_table_small_app", fuzzinput::Compact(table, small_app));
  Put(inspect, "factory_merged", fuzzinput::Raw(factory_merged));
  // A bare application followed only by 0xFF, then one followed by padding and a non-0xFF byte.
  // Both check what may trail an image.
  Put(inspect, "bare_ff_padding", fuzzinput::Raw(small_app + std::string(300, '\xFF')));
  Put(inspect, "bare_then_42", fuzzinput::Raw(small_app + std::string(30, '\xFF') + "\x42"));
  // A bare image built for chip 9, which CheckHeader's chip rule does not accept.
  Put(inspect, "bare_chip_9", fuzzinput::Raw(App({100}, true, 9)));
  Put(inspect, "merged_without_checksum",
      fuzzinput::Compact(firmware::WriteTable(PlayTable(), false), small_app));
  // Writes the application over the start of a merged file, so an image header sits at offset 0
  // while the table is still at 0x8000.
  Put(inspect, "merged_app_at_0",
      fuzzinput::Raw(
          Merged(PlayTable(), std::string(16, '\xFF')).replace(0, small_app.size(), small_app)));
  return failed ? 1 : 0;
}
