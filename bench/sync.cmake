# Catalogue sync and firmware download against the community-site fixture
# program (tests/site), which the benchmark starts as a separate process.
if(NOT TARGET site_fixture)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/site ${CMAKE_BINARY_DIR}/tests/site)
endif()
zedad_bench(sync SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sync.cpp DEPS syncer)
target_compile_definitions(bench_sync PRIVATE SITE_FIXTURE_PATH="$<TARGET_FILE:site_fixture>")
add_dependencies(bench_sync site_fixture)
