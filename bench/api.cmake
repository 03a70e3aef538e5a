# scripts/bench.sh api: the harness program (the whole program over the
# community-site fixture and a simulated card, tests/harness) under wrk while
# a flash runs at the serial line's real rate.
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
zedad_bench(api SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api.cpp DEPS harness)
add_dependencies(bench_api zedad_harness_server)
target_compile_definitions(bench_api PRIVATE
  HARNESS_SERVER="$<TARGET_FILE:zedad_harness_server>")
