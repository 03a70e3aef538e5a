#include <openssl/evp.h>

#include <cstdio>

#include "ble/native/bluez.h"

namespace native {

namespace {

// The namespace of this program's device IDs (a random UUID chosen once;
// changing it would give every card a new ID).
constexpr unsigned char kNamespace[16] = {0xc4, 0x97, 0x90, 0x6e, 0x35, 0x92, 0x4b, 0x64,
                                          0xa9, 0xfb, 0xbd, 0xea, 0x5d, 0x33, 0xf3, 0xc6};

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

std::string DeviceID(const std::string& adapter_address, const std::string& device_address) {
  const std::string name = Upper(adapter_address) + "/" + Upper(device_address);
  std::string input(reinterpret_cast<const char*>(kNamespace), sizeof kNamespace);
  input += name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  // RFC 4122 section 4.3: version 5, variant 10.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", digest[0],
                digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
                digest[15]);
  return out;
}

}  // namespace native
