# quarn_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PUBLIC_HEADERS ...])
# One static library per module (an interface library when it has no
# sources). Headers are included as "<folder>/<file>.h" for a module in
# src/<folder>/ and as "quarn/..." for the installable headers in include/.
#
# Each target gets its own include root in the build tree, so a module sees
# only its own headers and those of the targets it links:
#   <root>/public   the module's headers (src/<folder>/*.h, and those of its
#                   subfolders that have no CMakeLists.txt) and its public
#                   headers from include/ (PUBLIC_HEADERS, paths below
#                   include/; by default include/quarn/<folder>/*.h)
#   <root>/private  its *_internal.h and internal.h, seen by its own sources
#                   and its tests only.
# Headers are linked, not copied; a new header is picked up on the next
# configure (the globs are CONFIGURE_DEPENDS).
function(quarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;PUBLIC_HEADERS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include-roots/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/public ${root}/private)

  # A subfolder without a CMakeLists.txt of its own is part of this module
  # (tool/executor/shell); one with its own is another module.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(file ${headers})
    set(dir ${file})
    set(own TRUE)
    while(dir MATCHES "/")
      get_filename_component(dir ${dir} DIRECTORY)
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        set(own FALSE)
      endif()
    endwhile()
    if(NOT own)
      continue()
    endif()
    set(header ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    if(file MATCHES "(^|_)internal\\.h$")
      set(dest ${root}/private/${folder}/${file})
    else()
      set(dest ${root}/public/${folder}/${file})
    endif()
    get_filename_component(dir ${dest} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${header} ${dest} SYMBOLIC)
  endforeach()

  if(ARG_PUBLIC_HEADERS)
    set(public ${ARG_PUBLIC_HEADERS})
  else()
    file(GLOB public CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/include
      ${PROJECT_SOURCE_DIR}/include/quarn/${folder}/*.h)
    get_property(claimed GLOBAL PROPERTY QUARN_CLAIMED_HEADERS)
    if(claimed)
      list(REMOVE_ITEM public ${claimed})
    endif()
  endif()
  foreach(header ${public})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/include/${header})
      message(FATAL_ERROR "${name}: no public header include/${header}")
    endif()
    get_filename_component(dir ${root}/public/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include/${header} ${root}/public/${header} SYMBOLIC)
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QUARN_CLAIMED_HEADERS ${public})
  set_property(GLOBAL APPEND PROPERTY QUARN_LIBRARIES ${name})

  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${root}/public>
                                       PRIVATE ${root}/private)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${root}/public>)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
  set_target_properties(${name} PROPERTIES QUARN_FOLDER "${folder}"
                                           QUARN_PRIVATE_ROOT ${root}/private
                                           QUARN_PUBLIC_HEADERS "${public}")
endfunction()

# quarn_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [NO_UNITY] [UNITY_BATCH <n>]
#            [CASES_PER_SHARD <n>])
# One GoogleTest executable per subsystem. ctest runs it as a few tests, each
# one GoogleTest shard of its cases (<name>:<i>/<n>): the start and leak check
# of a sanitizer program cost more than most cases, so a process per case was
# most of the suite's time. The shards are registered here, from the count of
# TEST macros in the sources (CASES_PER_SHARD each, QUARN_TEST_CASES_PER_SHARD
# by default): no test program runs at build time to list its cases. Every
# case still runs, in exactly one shard; a failing shard's output names its
# failed cases, and the test main (tests/support/test_main.cpp) stops a
# program whose case runs over its time limit, naming the case.
# A test also sees the private headers of the modules it links directly.
# NO_UNITY compiles each source on its own: for a target whose files are
# written side by side by many hands, each with helpers of its own;
# UNITY_BATCH gives a target smaller batches than QUARN_UNITY_BATCH where its
# files' helpers share names.
set(QUARN_TEST_CASES_PER_SHARD 40 CACHE STRING "Test cases (TEST macros) per ctest test of a test program")
function(quarn_test name)
  cmake_parse_arguments(ARG "NO_UNITY" "CASES_PER_SHARD;UNITY_BATCH" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  if(ARG_UNITY_BATCH)
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${ARG_UNITY_BATCH})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quarn_test_main)
  foreach(dep ${ARG_DEPS})
    if(TARGET ${dep})
      get_target_property(private ${dep} QUARN_PRIVATE_ROOT)
      if(private)
        target_include_directories(${name} PRIVATE ${private})
      endif()
    endif()
  endforeach()

  set(cases 0)
  foreach(source ${ARG_SOURCES})
    file(STRINGS ${source} macros REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    list(LENGTH macros found)
    math(EXPR cases "${cases} + ${found}")
  endforeach()
  if(NOT ARG_CASES_PER_SHARD)
    set(ARG_CASES_PER_SHARD ${QUARN_TEST_CASES_PER_SHARD})
  endif()
  math(EXPR shards "(${cases} + ${ARG_CASES_PER_SHARD} - 1) / ${ARG_CASES_PER_SHARD}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(test ${name}:${number}/${shards})
    add_test(NAME ${test} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # The test main limits each case to 120 s; this only stops a shard that
    # hangs outside the cases. The programs with more shards start first.
    set_tests_properties(${test} PROPERTIES TIMEOUT 1200 COST ${shards}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
    if(ARG_LABELS)
      set_tests_properties(${test} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
  endforeach()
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
