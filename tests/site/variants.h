// Catalogue variants of the site fixture for the page tests and benchmarks:
//
//   "showcase"  bilingual texts as the community writes them (Chinese titles
//               a pinyin search can find, descriptions with headings, lists
//               and bold words), PNG pictures throughout;
//   "hostile"   markup, script tags, event-handler attributes, javascript:
//               links and 10,000-character texts in every text field, broken
//               and missing pictures, missing optional fields;
//   "bignum"    every record also carries keys the client does not know whose
//               numbers fit no machine type (30-digit integers, 1e400, one
//               past the 64-bit range; every other record integers only),
//               which must travel along unchanged.
//
// Both keep the generator's ids, slugs, categories, topics and firmware, so
// the rest of the fixture behaves as usual.
#pragma once

#include <string>

#include "tests/site/site.h"

namespace site {

// Applies the named variant; false for an unknown name ("" is the plain
// generated catalogue and leaves it as it is).
bool ApplyVariant(const std::string& name, Catalogue& catalogue);

// The text every hostile field is made of: at least 10,000 characters of
// markup, scripts and links, starting with `label`.
std::string HostileText(const std::string& label);

// The members the "bignum" variant appends to the record at `index`, as
// sent: even records carry every kind, odd ones integers only.
std::string BigNumberMembers(size_t index);

}  // namespace site
