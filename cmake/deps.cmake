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
find_package(ZLIB REQUIRED)

set(TILVAR_PLATFORM_DEPS
  Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto fmt::fmt
  nlohmann_json::nlohmann_json CURL::libcurl
  PkgConfig::MARIADB PkgConfig::RE2 PkgConfig::XCRYPT PkgConfig::LIBZIP
  PkgConfig::UTF8PROC PkgConfig::STB PkgConfig::GUMBO ZLIB::ZLIB)

include(${CMAKE_CURRENT_LIST_DIR}/malloc.cmake)

# Test and benchmark support only (the local stand-in for monitored sites).
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
set(TILVAR_TEST_SUPPORT_DEPS PkgConfig::NGHTTP2 ZLIB::ZLIB)
