# The ESP32-C3 flasher stub comes from the npm package esptool-js, pinned in
# package.json / package-lock.json. The build refuses any other bytes: the
# SHA-256 below is the one of the file we reviewed.
#
# zedad_esp_stub_source(OUT_VAR) sets OUT_VAR to a generated .cpp that defines
#   esp::kBundledStubJson / esp::kBundledStubJsonSize.
set(ZEDAD_ESPTOOL_JS_VERSION "0.7.0")
set(ZEDAD_ESP32C3_STUB_SHA256 "db8fe9ba535a243f7eb5d248d3c7a47a1a0890bcf9c51d06fd7a49ec4d08588f")
set(ZEDAD_ESP32C3_STUB_JSON
    "${CMAKE_SOURCE_DIR}/node_modules/esptool-js/lib/targets/stub_flasher/esp32c3.json")

function(zedad_esp_stub_source out_var)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/esp_stub_json.cpp")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND}
            -DSTUB_JSON=${ZEDAD_ESP32C3_STUB_JSON}
            -DPACKAGE_JSON=${CMAKE_SOURCE_DIR}/node_modules/esptool-js/package.json
            -DEXPECTED_VERSION=${ZEDAD_ESPTOOL_JS_VERSION}
            -DEXPECTED_SHA256=${ZEDAD_ESP32C3_STUB_SHA256}
            -DOUT=${out}
            -P ${CMAKE_SOURCE_DIR}/tools/stub/extract_stub.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/stub/extract_stub.cmake ${CMAKE_SOURCE_DIR}/package-lock.json
    COMMENT "Extracting the ESP32-C3 flasher stub from esptool-js ${ZEDAD_ESPTOOL_JS_VERSION}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
