# The serial link against the card simulator at a real line rate (needs the
# simulator from tests/sim, so the build keeps ZEDAD_TESTS on).
if(TARGET zedad_sim)
  zedad_bench(flash_link SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flash_link.cpp DEPS sim esp)
endif()
