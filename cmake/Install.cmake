# Installs the in-process library: the static libraries that quarn_client
# links, its public headers under include/quarn/, the few src headers those
# include (errors, contexts, queues, time, JSON trees) under include/quarn/core/,
# and a pkg-config file "quarn" that gives both include roots and every
# library in link order.

# The quarn libraries that |target| links, itself first, dependencies after.
function(quarn_link_closure target out)
  set(seen "")
  set(todo ${target})
  set(externals "")
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(private ${t} LINK_LIBRARIES)
      list(APPEND deps ${private})
    endif()
    foreach(d ${deps})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
      get_property(ours GLOBAL PROPERTY QUARN_LIBRARIES)
      if(d IN_LIST ours)
        list(APPEND todo ${d})
      elseif(d)
        list(APPEND externals ${d})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES externals)
  set(${out} ${seen} PARENT_SCOPE)
  set(${out}_EXTERNAL ${externals} PARENT_SCOPE)
endfunction()

quarn_link_closure(quarn_client quarn_installed)

set(quarn_core_headers
  platform/error/error.h
  platform/context/context.h
  platform/queue/queue.h
  platform/time/time.h
  protocol/jsonvalue/accessors.h
  protocol/jsonvalue/clone.h
  protocol/jsonvalue/codec.h
  protocol/jsonvalue/merge.h
  protocol/jsonvalue/shared_text.h
  protocol/jsonvalue/tree.h
  protocol/jsonvalue/value.h)

set(libs "")
foreach(t ${quarn_installed})
  get_target_property(type ${t} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    install(TARGETS ${t} ARCHIVE DESTINATION lib COMPONENT quarn)
    string(APPEND libs " -l${t}")
  endif()
  get_target_property(public ${t} QUARN_PUBLIC_HEADERS)
  foreach(h ${public})
    get_filename_component(dir ${h} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/include/${h} DESTINATION include/${dir} COMPONENT quarn)
  endforeach()
endforeach()
foreach(h ${quarn_core_headers})
  get_filename_component(dir ${h} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${h} DESTINATION include/quarn/core/${dir} COMPONENT quarn)
endforeach()

# External libraries as pkg-config modules or linker flags.
set(requires "")
set(extra "")
foreach(e ${quarn_installed_EXTERNAL})
  if(e STREQUAL "fmt::fmt")
    string(APPEND requires " fmt")
  elseif(e STREQUAL "OpenSSL::Crypto")
    string(APPEND requires " libcrypto")
  elseif(e STREQUAL "PkgConfig::UTF8PROC")
    string(APPEND requires " libutf8proc")
  elseif(e STREQUAL "${CMAKE_DL_LIBS}")
    # dlopen, for libcurl: the HTTP engine opens it at run time, so a
    # consumer links neither curl nor its protocol libraries.
    string(APPEND extra " -l${e}")
  elseif(e STREQUAL "OpenSSL::SSL")
    string(APPEND extra " -lssl")
  elseif(e STREQUAL "PkgConfig::RE2")
    string(APPEND requires " re2")
  elseif(e STREQUAL "PkgConfig::YAML")
    string(APPEND requires " yaml-0.1")
  elseif(e STREQUAL "PkgConfig::PNG")
    string(APPEND requires " libpng16")
  elseif(e STREQUAL "PkgConfig::JPEG")
    string(APPEND requires " libjpeg")
  elseif(e STREQUAL "PkgConfig::GIF")
    string(APPEND requires " libgif")
  elseif(e STREQUAL "PkgConfig::WEBP")
    string(APPEND requires " libwebp")
  elseif(e STREQUAL "PkgConfig::ZLIB")
    string(APPEND requires " zlib")
  elseif(e STREQUAL "Threads::Threads")
    string(APPEND extra " -pthread")
  else()
    message(FATAL_ERROR "quarn install: no pkg-config name for ${e}")
  endif()
endforeach()
# The library is static: what it links a consumer must link too, so the
# system libraries are in Requires, not Requires.private.
file(WRITE ${PROJECT_BINARY_DIR}/quarn.pc.in
"prefix=QUARN_INSTALL_PREFIX
Name: quarn
Description: In-process agent runtime library
Version: ${PROJECT_VERSION}
Requires:${requires}
Cflags: -I\${prefix}/include -I\${prefix}/include/quarn/core
Libs: -L\${prefix}/lib -Wl,--start-group${libs} -Wl,--end-group${extra}
")
# The server itself, beside the library, and the sandbox's seccomp helper
# that it looks for beside itself.
if(TARGET qrn)
  install(TARGETS qrn qrn-sandbox-seccomp RUNTIME DESTINATION bin COMPONENT quarn)
endif()
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/quarn.pc.in\" pc)
  string(REPLACE \"QUARN_INSTALL_PREFIX\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  file(WRITE \"\${CMAKE_INSTALL_PREFIX}/lib/pkgconfig/quarn.pc\" \"\${pc}\")
" COMPONENT quarn)
