# quarn_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per module; headers are included as "module/path/file.h"
# from src/ and as "quarn/..." from include/.
function(quarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# quarn_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest executable per subsystem; every test case becomes a ctest test.
function(quarn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endfunction()

# Adds each listed subdirectory; a missing one is a configuration error.
function(quarn_add_subdirectories)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "no module folder ${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()
