# scripts/bench.sh http: the headless program against nginx on the same machine.
if(NOT TARGET ai-velmora-zedad)
  return()  # the program is not configured (-DZEDAD_MODULES without app)
endif()
zedad_bench(http SOURCES http.cpp DEPS base)
add_dependencies(bench_http ai-velmora-zedad)
target_compile_definitions(bench_http PRIVATE ZEDAD_PROGRAM="$<TARGET_FILE:ai-velmora-zedad>")
