# scripts/bench.sh window: the program's window under Xvfb - the time from
# process start to the first page painted, and the memory of the program and
# its web processes with a 1,500-play library open (the harness program).
if(NOT TARGET zedad_window_rig OR NOT TARGET ai-velmora-zedad)
  return()  # no native window in this build, or no window tools
endif()
zedad_bench(window SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/window.cpp DEPS window_rig)
add_dependencies(bench_window ai-velmora-zedad zedad_harness_window_server)
target_compile_definitions(bench_window PRIVATE
  ZEDAD_PROGRAM="$<TARGET_FILE:ai-velmora-zedad>"
  HARNESS_SERVER="$<TARGET_FILE:zedad_harness_window_server>")
