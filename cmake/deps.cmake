find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(XCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)

set(TILVAR_PLATFORM_DEPS
  Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto fmt::fmt
  nlohmann_json::nlohmann_json CURL::libcurl
  PkgConfig::MARIADB PkgConfig::RE2 PkgConfig::XCRYPT PkgConfig::LIBZIP
  PkgConfig::UTF8PROC PkgConfig::STB PkgConfig::GUMBO)

# The server's allocator, linked into the executables that run the worker (the server and the
# benchmarks). glibc's malloc either serialises the HTTP handlers on a few arenas or lets the
# check lanes fragment one arena each; see bench/README.md. AddressSanitizer brings its own
# allocator, so sanitizer builds keep the system one.
set(TILVAR_MALLOC "jemalloc" CACHE STRING "Allocator linked into the server: jemalloc, mimalloc or system")
set_property(CACHE TILVAR_MALLOC PROPERTY STRINGS jemalloc mimalloc system)
add_library(tilvar_malloc INTERFACE)
if(TILVAR_SANITIZE OR TILVAR_MALLOC STREQUAL "system")
elseif(TILVAR_MALLOC STREQUAL "jemalloc")
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  target_link_libraries(tilvar_malloc INTERFACE PkgConfig::JEMALLOC)
  target_sources(tilvar_malloc INTERFACE ${CMAKE_SOURCE_DIR}/src/jemalloc_conf.cpp)
elseif(TILVAR_MALLOC STREQUAL "mimalloc")
  find_package(mimalloc 2.0 REQUIRED)
  target_link_libraries(tilvar_malloc INTERFACE mimalloc)
else()
  message(FATAL_ERROR "TILVAR_MALLOC must be jemalloc, mimalloc or system, not ${TILVAR_MALLOC}")
endif()

# Test and benchmark support only (the local stand-in for monitored sites).
find_package(ZLIB REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
set(TILVAR_TEST_SUPPORT_DEPS PkgConfig::NGHTTP2 ZLIB::ZLIB)
