# Fuzz target of the local API: arbitrary bodies to every POST route through
# the request gate, over a real Core and the in-process community-site fixture.
#
# With ZEDAD_FUZZ=ON (clang) it is the libFuzzer binary fuzz_api_post, run as
#   fuzz_api_post -max_len=4096 -timeout=10 fuzz/api_corpus
# In the ordinary build it is linked to a replay main instead and the test
# suite runs the stored corpus (fuzz/api_corpus/) through it.
#
# Included from fuzz/CMakeLists.txt when that globs fuzz/*.cmake, and meant to
# be included from src/desktop/CMakeLists.txt for the replay test; the guard
# keeps it to one definition.
include_guard(GLOBAL)

set(api_fuzz_dir ${CMAKE_SOURCE_DIR}/fuzz)
set(api_fuzz_deps zedad_desktop zedad_core zedad_syncer zedad_flasher zedad_device
                  zedad_settings zedad_base)

# The site fixture comes from tests/site when the fixtures are built; the
# fuzz build may leave them out (ZEDAD_TESTS=OFF), and then builds it here
# for this target alone. (This file may be read before tests/site, so the
# test is on the options, not on the target.)
if(ZEDAD_TESTS AND (ZEDAD_MODULES STREQUAL "" OR "tests/site" IN_LIST ZEDAD_MODULES))
  set(api_fuzz_site zedad_site_fixture)
else()
  set(api_fuzz_site "")
endif()

if(ZEDAD_FUZZ)
  if(NOT api_fuzz_site)
    add_library(zedad_api_fuzz_site STATIC ${CMAKE_SOURCE_DIR}/tests/site/site.cpp)
    target_include_directories(zedad_api_fuzz_site PUBLIC ${CMAKE_SOURCE_DIR}/src
                               ${CMAKE_SOURCE_DIR})
    target_link_libraries(zedad_api_fuzz_site PUBLIC zedad_base OpenSSL::Crypto ZLIB::ZLIB
                          Boost::headers Threads::Threads)
    set(api_fuzz_site zedad_api_fuzz_site)
  endif()
  add_executable(fuzz_api_post ${api_fuzz_dir}/api_post_fuzz.cpp)
  target_include_directories(fuzz_api_post PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(fuzz_api_post PRIVATE ${api_fuzz_deps} ${api_fuzz_site})
  target_link_options(fuzz_api_post PRIVATE -fsanitize=fuzzer)
elseif(api_fuzz_site)
  add_executable(zedad_api_post_replay ${api_fuzz_dir}/api_post_fuzz.cpp
                                       ${api_fuzz_dir}/esp_replay_main.cpp)
  target_include_directories(zedad_api_post_replay PRIVATE ${CMAKE_SOURCE_DIR}/src
                             ${CMAKE_SOURCE_DIR})
  target_link_libraries(zedad_api_post_replay PRIVATE ${api_fuzz_deps} ${api_fuzz_site})
  add_test(NAME api_fuzz_replay_post
           COMMAND zedad_api_post_replay ${api_fuzz_dir}/api_corpus)
  set_tests_properties(api_fuzz_replay_post PROPERTIES LABELS desktop)
endif()
