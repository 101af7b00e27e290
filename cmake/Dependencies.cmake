find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# The YAML reader of skill front matter.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
# The image codecs of the default image processor.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(GIF REQUIRED IMPORTED_TARGET libgif)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
# Inflates git's objects for the prompt's recent commits.
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# Only curl's headers are used at build time; the HTTP engine opens the
# library by this name when the first request needs it.
set(QUARN_CURL_SONAME "libcurl.so.4" CACHE STRING "libcurl as the HTTP engine opens it at run time")
if(QUARN_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUARN_TESTS OR QUARN_BENCH)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(QUARN_BENCH)
  find_package(benchmark REQUIRED)
endif()
