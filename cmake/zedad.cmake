# Helpers shared by every module's CMakeLists.txt.
#
# zedad_module(NAME SOURCES a.cpp b.cpp DEPS other_module ... LIBS Some::Lib ...)
#   builds the static library zedad_<NAME> from the module folder; every module
#   includes from src/ so headers are named "esp/slip.h", "base/error.h".
# zedad_tests(NAME SOURCES x_test.cpp ... DEPS ... LIBS ...)
#   builds zedad_<NAME>_tests with GoogleTest and registers its cases with CTest.

function(zedad_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(zedad_${name} STATIC ${M_SOURCES})
  target_include_directories(zedad_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(zedad_${name} PUBLIC zedad_${dep})
  endforeach()
  target_link_libraries(zedad_${name} PUBLIC ${M_LIBS} Threads::Threads)
endfunction()

function(zedad_tests name)
  if(NOT ZEDAD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(zedad_${name}_tests ${T_SOURCES})
  target_include_directories(zedad_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  foreach(dep IN LISTS T_DEPS)
    target_link_libraries(zedad_${name}_tests PRIVATE zedad_${dep})
  endforeach()
  target_link_libraries(zedad_${name}_tests PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(zedad_${name}_tests PRIVATE
    ZEDAD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZEDAD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(zedad_${name}_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${name})
endfunction()

# zedad_embed(TARGET NAMESPACE ns ROOT dir FILES rel1 rel2 ...)
#   produces a static library zedad_<TARGET> that carries the files' bytes
#   (through .incbin, so large images cost no compile time) and a lookup table
#   `ns::Files()` of {name, data, size}; see tools/embed.h.
function(zedad_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;ROOT" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed)
  set(abs_files)
  foreach(f IN LISTS E_FILES)
    list(APPEND abs_files ${E_ROOT}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out_dir}/${target}.S ${out_dir}/${target}.cpp
    COMMAND zedad_embed_gen ${out_dir} ${target} ${E_NAMESPACE} ${E_ROOT} ${E_FILES}
    DEPENDS zedad_embed_gen ${abs_files}
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(zedad_${target} STATIC ${out_dir}/${target}.S ${out_dir}/${target}.cpp)
  set_source_files_properties(${out_dir}/${target}.S PROPERTIES OBJECT_DEPENDS "${abs_files}")
  target_include_directories(zedad_${target} PUBLIC ${CMAKE_SOURCE_DIR}/tools ${CMAKE_SOURCE_DIR}/src)
endfunction()
