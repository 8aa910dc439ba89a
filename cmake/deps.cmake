# Every outside library, gathered into one interface target that components link.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

add_library(zm_deps INTERFACE)
target_link_libraries(zm_deps INTERFACE
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB CURL::libcurl
  fmt::fmt nlohmann_json::nlohmann_json
  PkgConfig::TOMLPP PkgConfig::LIBZIP PkgConfig::LIBPNG PkgConfig::HTTPLIB PkgConfig::CARES)
target_include_directories(zm_deps INTERFACE ${PROJECT_SOURCE_DIR}/src)

# The native window (WebKitGTK 4.1 on GTK 3), linked by the window component only.
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
