/*
 * Table-driven GoogleTest cases for each step of the recovery check, building their inputs with
 * App, Merged, PlayTable and the writers so that they match the reader. imageLength cases trace
 * the header, segment, checksum and hash arithmetic. parseTable and layoutPlan cases change one
 * field of a small table and check the error text and FitKindOf kind, or the offsets that
 * first-fit placement assigns. InspectRecovery cases cover bare and merged files, size limits and
 * the expected hash.
 */
#include "firmware/recovery.h"

#include <gtest/gtest.h>

#include <optional>

#include "firmware/digest.h"
#include "firmware/test_images.h"

namespace firmware {
namespace {

using testing::App;
using testing::Merged;
using testing::PlayTable;

void SetByte(std::string& b, size_t i, int v) { b[i] = static_cast<char>(v); }

// Little-endian, matching Le32 in the reader, so header and segment fields can be overwritten in
// place.
void SetLe32(std::string& b, size_t i, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[i + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// ---- imageLength ----

struct LengthCase {
  const char* name;
  std::string bytes;
  int64_t start;
  // want and error are used exclusively: a set want expects success, and nullopt expects error
  // with kind "image".
  std::optional<int64_t> want;  // nullopt: the error below
  const char* error;
};

std::vector<LengthCase> LengthCases() {
  std::vector<LengthCase> cases;
  // One 8-byte segment: the segments end 40 bytes after the start, so the
  // checksum sits at 47 and the length is 48.
  cases.push_back({"segments end at 40", App({8}, false), 0, 48, ""});
  {
    std::string b = App({8}, false);
    // 24 header + 8 segment header + 8 data = 40, rounded up to 48 without a hash.
    EXPECT_EQ(b.size(), 48u);
    // The checksum really is the last byte: 0xEF xor the data.
    unsigned x = 0xEF;
    for (size_t i = 32; i < 40; ++i) x ^= static_cast<unsigned char>(b[i]);
    EXPECT_EQ(static_cast<unsigned char>(b[47]), x);
  }
  // Segments ending on a 16-byte boundary still get a whole 16 more.
  cases.push_back({"segments end at 48", App({16}, false), 0, 64, ""});
  // The 48 bytes of the unhashed image plus the 32-byte SHA-256.
  cases.push_back({"with hash", App({8}, true), 0, 80, ""});
  // 24 + 3 * 8 + 312 = 360 -> checksum makes 368, the hash 400.
  cases.push_back({"three segments", App({5, 7, 300}), 0, 400, ""});
  {
    // The image is read from 100 bytes in; the length returned is counted from start, not from the
    // file's beginning.
    std::string b(100, '\x55');
    b += App({5, 7, 300});
    cases.push_back({"image not at 0", b, 100, 400, ""});
  }
  cases.push_back(
      {"negative start", App({8}), -1, std::nullopt, "no ESP32 app image found in the firmware"});
  // One byte short of kMinImageBytes.
  cases.push_back({"32 bytes", App({8}, false).substr(0, 32), 0, std::nullopt,
                   "no ESP32 app image found in the firmware"});
  // App({8}) has a hash and is 80 bytes long, so start 80 is exactly the end.
  cases.push_back({"start past the end", App({8}), 80, std::nullopt,
                   "no ESP32 app image found in the firmware"});
  {
    std::string b = App({8});
    SetByte(b, 0, 0xE8);
    cases.push_back({"no magic", b, 0, std::nullopt, "no ESP32 app image found in the firmware"});
  }
  // 0 and anything over 16 are refused, 255 being the largest byte.
  for (int count : {0, 17, 255}) {
    std::string b = App({8});
    SetByte(b, 1, count);
    cases.push_back(
        {"segment count", b, 0, std::nullopt, "the firmware app image's segment count is invalid"});
  }
  {
    std::string b = App({8}, false);
    SetByte(b, 1, 2);  // a second segment header would start at 40, 8 bytes left
    // After the first segment, pos is 40; 47 bytes leave 7, under the 8 a segment header needs.
    b.resize(47);
    cases.push_back(
        {"second header missing", b, 0, std::nullopt, "the firmware app image is incomplete"});
  }
  {
    std::string b = App({8}, false);
    // Byte 28 is the length field of the first segment header, which starts at 24.
    SetLe32(b, 28, 0);
    cases.push_back(
        {"zero-length segment", b, 0, std::nullopt, "the firmware app image's data is incomplete"});
    SetLe32(b, 28, 0xFFFFFFFF);
    cases.push_back({"segment past the end", b, 0, std::nullopt,
                     "the firmware app image's data is incomplete"});
    SetLe32(b, 28, 17);  // 48 - 32 = 16 data bytes exist
    cases.push_back({"segment one byte past the end", b, 0, std::nullopt,
                     "the firmware app image's data is incomplete"});
  }
  {
    std::string b = App({8}, false);
    // Flipping one bit of the checksum byte makes it differ from 0xEF XOR the data.
    SetByte(b, 47, b[47] ^ 1);
    cases.push_back({"wrong checksum", b, 0, std::nullopt, "firmware app image check failed"});
    // The checksum at 47 is missing, so At returns -1 and matches no value.
    cases.push_back({"ends before the checksum", App({8}, false).substr(0, 47), 0, std::nullopt,
                     "firmware app image check failed"});
  }
  // The flag at byte 23 is set, but nothing follows the checksum.
  cases.push_back({"hash flag but only the checksum", App({8}, true).substr(0, 48), 0, std::nullopt,
                   "firmware app SHA-256 check failed"});
  {
    std::string b = App({8}, true);
    // Byte 60 lies inside the hash at 48 to 79.
    SetByte(b, 60, b[60] ^ 0x80);
    cases.push_back({"hash damaged", b, 0, std::nullopt, "firmware app SHA-256 check failed"});
    b = App({8}, true);
    // Flipping the same bit in a data byte and in the checksum leaves the XOR unchanged, so only
    // the hash can detect the change.
    SetByte(b, 35, b[35] ^ 0x80);
    SetByte(b, 47, b[47] ^ 0x80);  // checksum still right, hash no longer
    cases.push_back(
        {"data changed under the hash", b, 0, std::nullopt, "firmware app SHA-256 check failed"});
  }
  return cases;
}

TEST(ImageLength, Table) {
  for (const LengthCase& c : LengthCases()) {
    SCOPED_TRACE(c.name);
    base::Result<int64_t> got = imageLength(c.bytes, c.start);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      // On unexpected success the streamed value shows the length that was returned.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(FitKindOf(got.error()), "image");
    }
  }
}

// ---- parseTable ----

std::string WithTable(const std::string& table_bytes) { return Merged(table_bytes, App({64})); }

TEST(ParseTable, ReadsEveryField) {
  std::vector<TableEntry> entries = PlayTable();
  // parseTable reads flags as they are; only layoutPlan refuses nonzero flags.
  entries[1].flags = 0x01000000;
  const std::vector<partition> got = parseTable(WithTable(WriteTable(entries)));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].label, "nvs");
  EXPECT_EQ(got[0].typ, 1);
  EXPECT_EQ(got[0].subtype, 2);
  EXPECT_EQ(got[0].offset, 0x9000);
  EXPECT_EQ(got[0].size, 0x6000);
  EXPECT_TRUE(got[0].labelHasNul);
  EXPECT_EQ(got[1].flags, 0x01000000u);
  EXPECT_EQ(got[2].typ, 0);
  EXPECT_EQ(got[2].offset, 0x10000);
  // index is the position in table order, counted from 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].index, i);
}

TEST(ParseTable, LabelEndings) {
  std::string table = WriteTable(PlayTable());
  // Entry 3's label: all 16 bytes used.
  table.replace(3 * 32 + 12, 16, "abcdefghijklmnop");
  // Entry 1's label: ended by 0xFF, no 0x00 anywhere in the field.
  table.replace(1 * 32 + 12, 16, std::string("phy\xFF", 4) + std::string(12, 'x'));
  // The empty writer call adds no bytes, so the file holds just this edited, already padded table.
  const std::vector<partition> got = parseTable(WithTable(WriteTable({}, false, 0) + table));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].label, "abcdefghijklmnop");
  EXPECT_FALSE(got[3].labelHasNul);
  EXPECT_EQ(got[1].label, "phy");
  EXPECT_FALSE(got[1].labelHasNul);
}

TEST(ParseTable, EndsAtEitherEndMarker) {
  // Without MD5 the 0xFF padding ends the walk; with it, the 0xEB 0xEB entry does.
  EXPECT_EQ(parseTable(WithTable(WriteTable(PlayTable(), false))).size(), 4u);
  EXPECT_EQ(parseTable(WithTable(WriteTable(PlayTable(), true))).size(), 4u);
}

struct TableCase {
  const char* name;
  std::string file;
};

TEST(ParseTable, UnusableTablesAreEmpty) {
  std::vector<TableCase> cases;
  const std::string good = WithTable(WriteTable(PlayTable()));
  // 0x801F is one byte short of a whole first entry at 0x8000.
  cases.push_back({"too short", good.substr(0, 0x801F)});
  {
    std::string b = good;
    SetByte(b, 0x8001, 0x51);
    cases.push_back({"no magic", b});
  }
  {
    std::vector<TableEntry> e = PlayTable();
    e[3].size = 0;
    cases.push_back({"size 0", WithTable(WriteTable(e))});
    e = PlayTable();
    e[0].offset = 0x8000;
    cases.push_back({"below 0x9000", WithTable(WriteTable(e))});
    e = PlayTable();
    // 0xF00000 + 0x100001 ends one byte past 16 MiB.
    e[3] = {"big", 1, 0x82, 0xF00000, 0x100001};
    cases.push_back({"past 16 MiB", WithTable(WriteTable(e))});
    e = PlayTable();
    e[2].typ = 1;
    cases.push_back({"no application", WithTable(WriteTable(e))});
    e = PlayTable();
    // Entry 1 now starts inside nvs, which runs from 0x9000 to 0xF000.
    e[1].offset = 0xE000;
    cases.push_back({"overlap", WithTable(WriteTable(e))});
    e = PlayTable();
    e.push_back({"dup", 1, 0x82, 0x210000, 0x1000});
    cases.push_back({"same offset twice", WithTable(WriteTable(e))});
  }
  {
    std::string b = good;
    // Entry 2's first byte is neither 0xAA nor an end marker.
    SetByte(b, 0x8000 + 2 * 32, 0x12);
    cases.push_back({"foreign entry", b});
  }
  {
    // A file that ends inside the table.
    std::string b = good.substr(0, 0x8000 + 2 * 32 + 10);
    cases.push_back({"entry past the end", b});
  }
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parseTable(c.file).empty());
  }
}

TEST(ParseTable, WalkStopsAtTheAreaEnd) {
  // 96 entries fill the area; no end marker is needed.
  std::vector<TableEntry> e = {{"factory", 0, 0, 0x10000, 0x10000}};
  for (uint32_t i = 1; i < 96; ++i)
    e.push_back({"d" + std::to_string(i), 1, 0x82, 0x20000 + i * 0x1000, 0x1000});
  std::string table = WriteTable(e, false, 0);
  // 96 entries of 32 bytes fill the area exactly, leaving no room for a marker.
  ASSERT_EQ(table.size(), 3072u);
  std::string file = WithTable(table);
  EXPECT_EQ(parseTable(file).size(), 96u);
}

// ---- planLayout ----

struct Planned {
  base::Result<Layout> layout;
};

base::Result<Layout> Plan(const std::vector<TableEntry>& entries, bool md5 = true) {
  const std::string file = WithTable(WriteTable(entries, md5));
  const std::vector<partition> parsed = parseTable(file);
  // Every plan test relies on parseTable accepting the table, so layoutPlan sees real entries.
  EXPECT_FALSE(parsed.empty());
  return layoutPlan(file, parsed);
}

int64_t TargetOf(const Layout& layout, const std::string& label) {
  for (const plan& p : layout.plans) {
    if (p.p.label == label) return p.target;
  }
  // -1 marks a label that is not in the plan, such as netcfg or recovery.
  return -1;
}

// The factory app is capped to 0x600000 and ends at 0x610000; storage at 0x710000 runs past
// 0x6B8000, so first fit moves it from 0x10000 past the app to 0x610000, ending at 0x690000.
TEST(PlanLayout, StandardAppLimitedTo6MiBAndStorageMovedBehindIt) {
  const std::vector<TableEntry> entries = {
      {"nvs", 1, 0x02, 0x9000, 0x6000},
      {"phy_init", 1, 0x01, 0xF000, 0x1000},
      {"factory", 0, 0x00, 0x10000, 0x700000},
      {"storage", 1, 0x82, 0x710000, 0x80000},
  };
  base::Result<Layout> got = Plan(entries);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->app_size, 0x600000);
  EXPECT_EQ(TargetOf(*got, "storage"), 0x610000);
  EXPECT_EQ(TargetOf(*got, "nvs"), 0x9000);
  EXPECT_EQ(TargetOf(*got, "factory"), 0x10000);
  const std::string file = WithTable(WriteTable(entries));
  base::Result<int64_t> size = planLayout(file, parseTable(file));
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 0x600000);
}

TEST(PlanLayout, Ota0AtTheStandardOffsetBecomesTheFactoryApp) {
  std::vector<TableEntry> e = PlayTable();
  e[2].subtype = 0x10;
  base::Result<Layout> got = Plan(e);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The subtype of the kept copy is rewritten; the caller's entries are not changed.
  EXPECT_EQ(got->plans[2].p.subtype, 0);
  EXPECT_EQ(got->app_size, 0x200000);
}

TEST(PlanLayout, DataEndingExactlyAtTheInstallerAreaStays) {
  std::vector<TableEntry> e = PlayTable();
  // 0x6B0000 + 0x8000 ends exactly at kPlayAreaEnd, which is allowed.
  e[3] = {"storage", 1, 0x82, 0x6B0000, 0x8000};
  base::Result<Layout> got = Plan(e);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(TargetOf(*got, "storage"), 0x6B0000);

  e[3].size = 0x9000;  // one 4 KiB page longer
  got = Plan(e);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(TargetOf(*got, "storage"), 0x210000);  // behind the 2 MiB factory app
}

TEST(PlanLayout, PlacementSkipsEveryObstacleInTurn) {
  std::vector<TableEntry> e = PlayTable();
  e.push_back({"a", 1, 0x82, 0x210000, 0x10000});  // right after the app
  e.push_back({"b", 1, 0x82, 0x220000, 0x4000});
  // 0x700000 + 0x8000 lies beyond 0x6B8000, as does late2, so both are moved in table order.
  e.push_back({"late", 1, 0x82, 0x700000, 0x8000});  // must move
  e.push_back({"late2", 1, 0x82, 0x708000, 0x8000});
  e[3] = {"storage", 1, 0x82, 0x230000, 0x1000};
  base::Result<Layout> got = Plan(e);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Pushed past factory, a and b into the gap before storage.
  EXPECT_EQ(TargetOf(*got, "late"), 0x224000);
  // Past "late" (placed before it) and then past storage: the gap is too small.
  EXPECT_EQ(TargetOf(*got, "late2"), 0x231000);
}

struct PlanErrorCase {
  const char* name;
  std::vector<TableEntry> entries;
  const char* kind;
  const char* text;
};

TEST(PlanLayout, Refusals) {
  std::vector<PlanErrorCase> cases;
  auto with = [](auto change) {
    std::vector<TableEntry> e = PlayTable();
    change(e);
    return e;
  };
  const char* kFormat = "the firmware's partition format isn't supported";
  // The duplicate is found at entry 3, after nvs has already been recorded.
  cases.push_back({"duplicate label", with([](auto& e) { e[3].label = "nvs"; }), "image", kFormat});
  cases.push_back({"empty label", with([](auto& e) { e[3].label = ""; }), "image", kFormat});
  // Sixteen characters fill the field, leaving no 0x00 in the label.
  cases.push_back({"no nul in label", with([](auto& e) { e[3].label = "0123456789abcdef"; }),
                   "image", kFormat});
  cases.push_back({"flags", with([](auto& e) { e[3].flags = 1; }), "image", kFormat});
  cases.push_back({"type 2", with([](auto& e) { e[3].typ = 2; }), "image", kFormat});
  cases.push_back({"past 8 MiB", with([](auto& e) {
                     // 0x7F0000 + 0x11000 = 0x801000 ends past 8 MiB, although it is inside the 16
                     // MiB that parseTable accepts.
                     e[3] = {"s", 1, 0x82, 0x7F0000, 0x11000};
                   }),
                   "image", kFormat});
  cases.push_back(
      {"unaligned offset", with([](auto& e) { e[3].offset = 0x210800; }), "image", kFormat});
  cases.push_back({"unaligned size", with([](auto& e) { e[3].size = 0x800; }), "image", kFormat});
  cases.push_back({"app not on 64 KiB", with([](auto& e) {
                     // 0x298000 is page-aligned but leaves 0x8000 over 64 KiB.
                     e.push_back({"ota_1", 0, 0x11, 0x298000, 0x10000});
                   }),
                   "image", kFormat});
  cases.push_back({"netcfg wrong subtype", with([](auto& e) {
                     e.push_back({"netcfg", 1, 0x01, 0x300000, 0x1000});
                   }),
                   "image", "the firmware's Wi-Fi partition is invalid"});
  cases.push_back({"recovery wrong subtype", with([](auto& e) {
                     e.push_back({"recovery", 0, 0x00, 0x300000, 0x10000});
                   }),
                   "image", "the firmware's Recovery partition is invalid"});
  cases.push_back({"test app elsewhere", with([](auto& e) {
                     // Subtype 0x20 is accepted only under the label recovery; here it is outside
                     // the OTA range.
                     e.push_back({"tester", 0, 0x20, 0x300000, 0x10000});
                   }),
                   "image", "the firmware's boot partition isn't supported"});
  cases.push_back({"factory subtype not at 0x10000", with([](auto& e) {
                     e.push_back({"second", 0, 0x00, 0x300000, 0x10000});
                   }),
                   "image", "the firmware's boot partition isn't supported"});
  cases.push_back({"OTA partition into the installer area", with([](auto& e) {
                     // 0x610000 + 0xB0000 = 0x6C0000 runs into the installer area, and apps cannot
                     // be moved.
                     e.push_back({"ota_1", 0, 0x11, 0x610000, 0xB0000});
                   }),
                   "no_space",
                   "the firmware's OTA partition conflicts with the device's update system"});
  cases.push_back({"no nvs", with([](auto& e) { e[0].label = "nvs2"; }), "image",
                   "the firmware is missing the standard app or NVS partition"});
  cases.push_back({"nvs of another subtype", with([](auto& e) { e[0].subtype = 0x03; }), "image",
                   "the firmware is missing the standard app or NVS partition"});
  // Subtype 0x11 at 0x10000 passes as an OTA app, but only factory or ota_0 there counts as the
  // standard app.
  cases.push_back({"no standard app", with([](auto& e) { e[2].subtype = 0x11; }), "image",
                   "the firmware is missing the standard app or NVS partition"});
  cases.push_back(
      {"28 kept entries", with([](auto& e) {
         for (uint32_t i = 0; i < 24; ++i) {
           e.push_back({"d" + std::to_string(i), 1, 0x82, 0x300000 + i * 0x1000, 0x1000});
         }
       }),
       "image", "the firmware is missing the standard app or NVS partition"});
  cases.push_back(
      {"31 entries", with([](auto& e) {
         for (uint32_t i = 0; i < 27; ++i) {
           e.push_back({"d" + std::to_string(i), 1, 0x82, 0x300000 + i * 0x1000, 0x1000});
         }
       }),
       "image", "the firmware partition table is invalid"});
  cases.push_back({"resource that fits nowhere", with([](auto& e) {
                     // The 6 MiB app ends at 0x610000; moving huge from there would end at
                     // 0x6C0000, past 0x6B8000.
                     e[2].size = 0x600000;
                     e[3] = {"huge", 1, 0x82, 0x700000, 0xB0000};
                   }),
                   "no_space", "not enough space to install resource partition huge"});
  for (const PlanErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes through Plan, so parseTable must accept each table before layoutPlan runs.
    base::Result<Layout> got = Plan(c.entries);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_EQ(FitKindOf(got.error()), c.kind);
  }
}

TEST(PlanLayout, LeavesValidInstallerPartitionsOut) {
  std::vector<TableEntry> e = PlayTable();
  e.push_back({"netcfg", 1, 0x02, 0x6BC000, 0x4000});
  e.push_back({"recovery", 0, 0x20, 0x6C0000, 0x140000});
  base::Result<Layout> got = Plan(e);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // PlayTable's four entries remain; netcfg and recovery are checked but left out of the plan.
  EXPECT_EQ(got->plans.size(), 4u);
}

TEST(PlanLayout, 27KeptEntriesAreTheMost) {
  std::vector<TableEntry> e = PlayTable();
  // 4 + 23 = 27 entries, and 27 + 2 stays below 30.
  for (uint32_t i = 0; i < 23; ++i) {
    e.push_back({"d" + std::to_string(i), 1, 0x82, 0x300000 + i * 0x1000, 0x1000});
  }
  base::Result<Layout> got = Plan(e);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->plans.size(), 27u);
}

TEST(PlanLayout, NeedsTheChecksumEntry) {
  // Without MD5, the slot after the four entries holds 0xFF padding instead of 0xEB 0xEB.
  base::Result<Layout> got = Plan(PlayTable(), false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "firmware partition table check failed");

  std::string table = WriteTable(PlayTable());
  // Byte 20 of the checksum entry lies inside its MD5 at bytes 16 to 31.
  table[4 * 32 + 20] ^= 1;  // damage the MD5
  std::string file = WithTable(table);
  got = layoutPlan(file, parseTable(file));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "firmware partition table check failed");

  table = WriteTable(PlayTable());
  // parseTable then sees 0xEB 0x00, which is neither a marker nor an entry, and returns nothing;
  // with no entries, the slot is 0x8000, whose 0xAA fails the check.
  table[4 * 32 + 1] = 0x00;  // checksum entry without its second marker byte
  file = WithTable(table);
  got = layoutPlan(file, parseTable(file));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "firmware partition table check failed");
}

// ---- InspectRecovery ----

TEST(InspectRecovery, BareApplication) {
  const std::string app = App({100, 200});
  // A bare application may be followed by erased or zero bytes, and the hash covers them too.
  for (char pad : {'\xFF', '\x00'}) {
    std::string file = app + std::string(4000, pad);
    base::Result<RecoveryImage> got = InspectRecovery(file, "");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->app_offset, 0);
    EXPECT_EQ(got->app_length, static_cast<int64_t>(app.size()));
    EXPECT_FALSE(got->merged);
    EXPECT_EQ(got->sha256, Sha256Hex(file));
  }
  // One byte other than 0x00 or 0xFF after the padding is enough to refuse the file.
  std::string file = app + std::string(10, '\xFF') + "\x42";
  base::Result<RecoveryImage> got = InspectRecovery(file, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "please use a full firmware that includes a resource partition table");
  EXPECT_EQ(FitKindOf(got.error()), "image");
}

TEST(InspectRecovery, MergedImage) {
  const std::string app = App({1000, 3000, 17});
  // The merged file is larger than 0x10000, so its table is read and the app is found at 0x10000.
  const std::string file = Merged(PlayTable(), app);
  base::Result<RecoveryImage> got = InspectRecovery(file, "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->merged);
  EXPECT_EQ(got->app_offset, 0x10000);
  EXPECT_EQ(got->app_length, static_cast<int64_t>(app.size()));
}

TEST(InspectRecovery, ExpectedSha256) {
  const std::string file = App({100});
  const std::string sha = Sha256Hex(file);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(InspectRecovery(file, upper).ok());
  EXPECT_TRUE(InspectRecovery(file, sha).ok());
  std::string wrong = sha;
  // Changes the first hex digit, whichever letter it held.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  base::Result<RecoveryImage> got = InspectRecovery(file, wrong);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "firmware SHA-256 check failed");
  EXPECT_EQ(FitKindOf(got.error()), "checksum");
}

struct InspectCase {
  const char* name;
  std::string file;
  const char* kind;
  const char* text;
};

TEST(InspectRecovery, Refusals) {
  std::vector<InspectCase> cases;
  cases.push_back({"empty", "", "image", "the firmware file is empty"});
  cases.push_back(
      {"not an image", std::string(100, 'x'), "image", "no ESP32 app image found in the firmware"});
  {
    // A usable table but the application is at 0 instead of 0x10000.
    std::string file = Merged(PlayTable(), std::string(64, '\xFF'));
    const std::string app = App({100});
    file.replace(0, app.size(), app);
    cases.push_back({"table but app not at 0x10000", file, "image",
                     "the merged firmware's app isn't at 0x10000"});
    std::string no_app = Merged(PlayTable(), std::string(64, '\xFF'));
    // With no magic at 0 or at 0x10000, the missing image is reported before the table rule.
    no_app[0] = 0;
    cases.push_back(
        {"table and no app at all", no_app, "image", "no ESP32 app image found in the firmware"});
  }
  cases.push_back(
      {"chip 9", App({100}, true, 9), "image", "the firmware isn't an ESP32-C3 app image"});
  {
    std::string b = App({100}, true, 5);
    // Byte 13 is the high byte of the chip id, which must be 0.
    SetByte(b, 13, 1);  // chip id 0x0105
    cases.push_back({"chip id high byte", b, "image", "the firmware isn't an ESP32-C3 app image"});
  }
  cases.push_back(
      {"truncated app", App({100}).substr(0, 143), "image", "firmware app image check failed"});
  cases.push_back(
      {"app over 6 MiB", App({0x600000}), "app_too_big", "the play app is over the 6 MiB limit"});
  // The app itself is small; the padding pushes the bare file over 0x600000.
  cases.push_back({"bare file over 6 MiB", App({100}) + std::string(0x600000, '\xFF'), "no_space",
                   "the firmware file is larger than the device's storage"});
  {
    std::vector<TableEntry> e = PlayTable();
    e[2].size = 0x1000 * 2;
    e[2].size = 0x10000;
    // The app's 0x10000 data bytes plus its headers exceed the 0x10000 partition.
    cases.push_back({"app larger than its partition", Merged(e, App({0x10000})), "no_space",
                     "the firmware app is larger than the partition it installs to"});
    std::string file = Merged(WriteTable(PlayTable()), App({100}));
    // One byte past the 8 MiB flash.
    file.resize(0x800001, '\xFF');
    cases.push_back({"merged file over 8 MiB", file, "no_space",
                     "the firmware file is larger than the device's storage"});
    cases.push_back({"merged table without checksum",
                     Merged(WriteTable(PlayTable(), false), App({100})), "image",
                     "firmware partition table check failed"});
  }
  for (const InspectCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<RecoveryImage> got = InspectRecovery(c.file, "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_EQ(FitKindOf(got.error()), c.kind);
  }
}

TEST(InspectRecovery, SmallFileHasNoTable) {
  // A file of exactly 0x10000 bytes is not searched for a table.
  std::string file = App({100});
  // Size(b) equals kStandardAppOffset, so parseTable is not called.
  file.resize(0x10000, '\xFF');
  base::Result<RecoveryImage> got = InspectRecovery(file, "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->merged);
}

}  // namespace
}  // namespace firmware
