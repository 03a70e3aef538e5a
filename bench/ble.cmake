# scripts/bench.sh ble: the Bluetooth bridge over the BlueZ radio, against the
# BlueZ-shaped service on a private D-Bus, in the harness program.
if(NOT TARGET zedad_harness OR NOT TARGET zedad_ble_bluez_fixture)
  return()  # the fixtures are not configured (ZEDAD_TESTS=OFF)
endif()
zedad_bench(ble SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ble.cpp DEPS harness ble_bluez_fixture ble_native)
