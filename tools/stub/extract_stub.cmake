# cmake -P script: checks the stub JSON from esptool-js and writes it out as a
# C++ byte array. Fails the build on a missing package, another version or
# other bytes.
if(NOT EXISTS "${STUB_JSON}")
  message(FATAL_ERROR "flasher stub not found at ${STUB_JSON}: run scripts/bootstrap.sh (npm ci) first")
endif()
file(READ "${PACKAGE_JSON}" pkg)
string(JSON version GET "${pkg}" version)
if(NOT version STREQUAL EXPECTED_VERSION)
  message(FATAL_ERROR "esptool-js ${version} installed, ${EXPECTED_VERSION} pinned: run npm ci")
endif()
file(SHA256 "${STUB_JSON}" digest)
if(NOT digest STREQUAL EXPECTED_SHA256)
  message(FATAL_ERROR "flasher stub ${STUB_JSON} has SHA-256 ${digest}, expected ${EXPECTED_SHA256}")
endif()
file(READ "${STUB_JSON}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from esptool-js ${version} lib/targets/stub_flasher/esp32c3.json\n"
  "// (SHA-256 ${digest}); licence notice in third_party/esptool-js/.\n"
  "#include <cstddef>\n"
  "namespace esp {\n"
  "extern const unsigned char kBundledStubJson[] = {\n${bytes}\n};\n"
  "extern const size_t kBundledStubJsonSize = ${size};\n"
  "}  // namespace esp\n")
file(RENAME "${OUT}.tmp" "${OUT}")
