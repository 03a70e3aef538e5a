// parseTable, and planLayout over every table it accepts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "firmware/recovery.h"
#include "firmware_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = fuzzinput::File(data, size);
  const std::vector<firmware::partition> table = firmware::parseTable(file);
  if (table.empty()) return 0;
  if (table.size() > 96) std::abort();
  bool has_app = false;
  for (size_t i = 0; i < table.size(); ++i) {
    const firmware::partition& p = table[i];
    if (p.index != static_cast<int>(i) || p.size <= 0 || p.offset < 0x9000 ||
        p.offset + p.size > 0x1000000 || p.label.size() > 16) {
      std::abort();
    }
    has_app = has_app || p.typ == 0;
  }
  if (!has_app) std::abort();

  base::Result<firmware::Layout> layout = firmware::layoutPlan(file, table);
  if (!layout.ok()) {
    const std::string kind = firmware::FitKindOf(layout.error());
    if (kind != "image" && kind != "no_space") std::abort();
    return 0;
  }
  if (layout->app_size <= 0 || layout->app_size > 0x600000) std::abort();
  // Every kept entry was given a place inside the play's area, and no two
  // places overlap (entries kept in place cannot: the table has no overlaps).
  for (size_t i = 0; i < layout->plans.size(); ++i) {
    const firmware::plan& a = layout->plans[i];
    if (a.target <= 0 || a.target + a.p.size > 0x6B8000) std::abort();
    for (size_t j = i + 1; j < layout->plans.size(); ++j) {
      const firmware::plan& c = layout->plans[j];
      if (a.target < c.target + c.p.size && c.target < a.target + a.p.size) std::abort();
    }
  }
  return 0;
}
