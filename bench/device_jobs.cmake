# Whole device jobs through device::Runner over the card simulator's line
# model (needs the simulator from tests/sim).
if(TARGET zedad_sim AND TARGET zedad_device)
  zedad_bench(device_jobs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_jobs.cpp
              DEPS device sim factory firmware)
endif()
