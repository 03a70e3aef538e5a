# Fuzz target of the Bluetooth bridge: arbitrary bodies to its POST paths
# through its HTTP handler, over the simulated radio (tests/ble).
#
# With ZEDAD_FUZZ=ON (clang) it is the libFuzzer binary fuzz_ble_post, run as
#   fuzz_ble_post -max_len=2048 -timeout=30 fuzz/ble_corpus
# In the ordinary build it is linked to a replay main instead and the test
# suite runs the stored corpus (fuzz/ble_corpus/) through it.
#
# Included from fuzz/CMakeLists.txt when that globs fuzz/*.cmake, and from
# src/ble/CMakeLists.txt for the replay test; the guard keeps one definition.
include_guard(GLOBAL)

set(ble_fuzz_dir ${CMAKE_SOURCE_DIR}/fuzz)
if(ZEDAD_FUZZ)
  add_executable(fuzz_ble_post ${ble_fuzz_dir}/ble_post_fuzz.cpp
                               ${CMAKE_SOURCE_DIR}/tests/ble/sim_radio.cpp)
  target_include_directories(fuzz_ble_post PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(fuzz_ble_post PRIVATE zedad_ble)
  target_link_options(fuzz_ble_post PRIVATE -fsanitize=fuzzer)
elseif(ZEDAD_TESTS)
  add_executable(zedad_ble_post_replay ${ble_fuzz_dir}/ble_post_fuzz.cpp
                                       ${ble_fuzz_dir}/esp_replay_main.cpp)
  target_link_libraries(zedad_ble_post_replay PRIVATE zedad_ble zedad_ble_sim)
  add_test(NAME ble_fuzz_replay_post COMMAND zedad_ble_post_replay ${ble_fuzz_dir}/ble_corpus)
  set_tests_properties(ble_fuzz_replay_post PROPERTIES LABELS ble)
endif()
