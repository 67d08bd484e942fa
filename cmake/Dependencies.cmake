# Every library the worker links, gathered in one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# The window shell paints an X window's background itself while the window comes into view.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0 gtk+-x11-3.0 x11)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)
pkg_check_modules(POLKIT REQUIRED IMPORTED_TARGET polkit-gobject-1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

# Howard Hinnant's date/tz, against the system's zoneinfo.
find_path(DATE_INCLUDE_DIR date/tz.h REQUIRED)
find_library(DATE_TZ_LIBRARY date-tz REQUIRED)

add_library(ombrel_deps INTERFACE)
target_include_directories(ombrel_deps SYSTEM INTERFACE ${DATE_INCLUDE_DIR})
target_compile_definitions(ombrel_deps INTERFACE USE_OS_TZDB=1)
target_link_libraries(ombrel_deps INTERFACE
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto CURL::libcurl fmt::fmt nlohmann_json::nlohmann_json
  PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::LIBSECRET PkgConfig::DBUSMENU PkgConfig::POLKIT
  PkgConfig::LIBARCHIVE PkgConfig::GIO ${DATE_TZ_LIBRARY})

# Test-only: cpp-httplib serves the fake backend (linked by the test support library, never by the worker).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The generator of built-in page tables (ombrel_asset_table).
include(${CMAKE_CURRENT_LIST_DIR}/AssetTable.cmake)
