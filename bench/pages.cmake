# scripts/bench.sh pages: the pages in headless Chromium against the harness
# program (tests/harness) with 1,500 and 10,000 plays.
if(NOT TARGET zedad_desktop OR NOT TARGET zedad_core)
  return()  # the program's modules are not configured
endif()
if(NOT TARGET zedad_sim)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/sim ${CMAKE_BINARY_DIR}/tests/sim)
endif()
if(NOT TARGET site_fixture)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/site ${CMAKE_BINARY_DIR}/tests/site)
endif()
if(NOT TARGET zedad_harness_server)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/harness ${CMAKE_BINARY_DIR}/tests/harness)
endif()
zedad_bench(pages SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pages.cpp)
add_dependencies(bench_pages zedad_harness_server)
target_compile_definitions(bench_pages PRIVATE
  HARNESS_SERVER="$<TARGET_FILE:zedad_harness_server>"
  PAGES_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/pages.mjs")
