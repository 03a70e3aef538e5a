# Fuzz targets of module esp: the SLIP decoder and the response handling.
#
# With ZEDAD_FUZZ=ON (clang) each is a libFuzzer binary fuzz_esp_<name>, run as
#   fuzz_esp_<name> fuzz/esp_<name>_corpus
# In the ordinary build each is linked to a replay main instead and the test
# suite runs its seed corpus (fuzz/esp_<name>_corpus/) through it.
#
# Included from src/esp/CMakeLists.txt, and from fuzz/CMakeLists.txt when that
# globs fuzz/*.cmake; the guard keeps it to one definition.
include_guard(GLOBAL)

set(esp_fuzz_dir ${CMAKE_SOURCE_DIR}/fuzz)
foreach(name IN ITEMS slip response)
  set(source ${esp_fuzz_dir}/esp_${name}_fuzz.cpp)
  if(ZEDAD_FUZZ)
    add_executable(fuzz_esp_${name} ${source})
    target_include_directories(fuzz_esp_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(fuzz_esp_${name} PRIVATE zedad_esp)
    target_link_options(fuzz_esp_${name} PRIVATE -fsanitize=fuzzer)
  elseif(ZEDAD_TESTS)
    add_executable(zedad_esp_${name}_replay ${source} ${esp_fuzz_dir}/esp_replay_main.cpp)
    target_include_directories(zedad_esp_${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(zedad_esp_${name}_replay PRIVATE zedad_esp)
    add_test(NAME esp_fuzz_replay_${name}
             COMMAND zedad_esp_${name}_replay ${esp_fuzz_dir}/esp_${name}_corpus)
    set_tests_properties(esp_fuzz_replay_${name} PROPERTIES LABELS esp)
  endif()
endforeach()

# The replay itself: an input it cannot read fails it.
if(NOT ZEDAD_FUZZ AND ZEDAD_TESTS)
  add_test(NAME esp_fuzz_replay_refusals
           COMMAND sh ${esp_fuzz_dir}/replay_refusals_test.sh $<TARGET_FILE:zedad_esp_slip_replay>)
  set_tests_properties(esp_fuzz_replay_refusals PROPERTIES LABELS esp)
endif()
