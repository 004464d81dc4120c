# The server's allocator, linked into the executables that run the worker (the server and the
# benchmarks). glibc's malloc either serialises the HTTP handlers on a few arenas or lets the
# check lanes fragment one arena each; see bench/README.md. The system choice is glibc's capped at
# two arenas (its RSS climbs without the cap). AddressSanitizer brings its own allocator, so
# sanitizer builds keep that one. Included on its own by tests/malloc to check the system choice.
set(TILVAR_MALLOC "jemalloc" CACHE STRING "Allocator linked into the server: jemalloc, mimalloc or system")
set_property(CACHE TILVAR_MALLOC PROPERTY STRINGS jemalloc mimalloc system)
add_library(tilvar_malloc INTERFACE)
if(TILVAR_SANITIZE)
elseif(TILVAR_MALLOC STREQUAL "system")
  target_sources(tilvar_malloc INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../src/glibc_malloc_conf.cpp)
elseif(TILVAR_MALLOC STREQUAL "jemalloc")
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  target_link_libraries(tilvar_malloc INTERFACE PkgConfig::JEMALLOC)
  target_sources(tilvar_malloc INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../src/jemalloc_conf.cpp)
elseif(TILVAR_MALLOC STREQUAL "mimalloc")
  find_package(mimalloc 2.0 REQUIRED)
  target_link_libraries(tilvar_malloc INTERFACE mimalloc)
else()
  message(FATAL_ERROR "TILVAR_MALLOC must be jemalloc, mimalloc or system, not ${TILVAR_MALLOC}")
endif()
