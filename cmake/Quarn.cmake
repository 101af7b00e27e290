# quarn_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PUBLIC_HEADERS ...])
# One static library per module (an interface library when it has no
# sources). Headers are included as "<folder>/<file>.h" for a module in
# src/<folder>/ and as "quarn/..." for the installable headers in include/.
#
# Each target gets its own include root in the build tree, so a module sees
# only its own headers and those of the targets it links:
#   <root>/public   the module's headers (src/<folder>/*.h) and its public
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

  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header ${headers})
    get_filename_component(file ${header} NAME)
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

# quarn_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [NO_UNITY])
# One GoogleTest executable per subsystem; every test case becomes a ctest test.
# A test also sees the private headers of the modules it links directly.
# NO_UNITY compiles each source on its own: for a target whose files are
# written side by side by many hands, each with helpers of its own.
function(quarn_test name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  foreach(dep ${ARG_DEPS})
    if(TARGET ${dep})
      get_target_property(private ${dep} QUARN_PRIVATE_ROOT)
      if(private)
        target_include_directories(${name} PRIVATE ${private})
      endif()
    endif()
  endforeach()
  include(GoogleTest)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 120
    TEST_LIST ${name}_TESTS
    DISCOVERY_TIMEOUT 60)
  # Labels go in a script read after the discovered tests: a list of labels
  # does not survive the discovery command line.
  if(ARG_LABELS)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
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
