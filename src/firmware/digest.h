// SHA-256 and MD5 of byte strings held in memory, through OpenSSL's EVP
// interface. Shared by the image checks and the factory set.
#pragma once

#include <string>
#include <string_view>

namespace firmware {

// The 32 raw digest bytes.
std::string Sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view bytes);
// The 16 raw digest bytes.
std::string Md5(std::string_view bytes);

// True when `a` and `b` are the same text ignoring ASCII case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace firmware
