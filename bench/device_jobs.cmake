# Whole device jobs through device::Runner over the card simulator's line
# model (needs the simulator from tests/sim). The waiting cases re-run this
# program under umockdev-wrapper, where udev's tty events come from a test bed.
if(TARGET zedad_sim AND TARGET zedad_device)
  zedad_bench(device_jobs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_jobs.cpp
              DEPS device sim factory firmware)
  if(NOT APPLE)
    pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
    find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
    if(UMOCKDEV_FOUND AND UMOCKDEV_WRAPPER)
      target_link_libraries(bench_device_jobs PRIVATE PkgConfig::UMOCKDEV)
      target_compile_definitions(bench_device_jobs PRIVATE
                                 ZEDAD_UMOCKDEV_WRAPPER="${UMOCKDEV_WRAPPER}")
    endif()
  endif()
endif()
