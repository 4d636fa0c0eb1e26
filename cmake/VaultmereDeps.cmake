# Every third-party library comes from Debian packages installed by scripts/bootstrap.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The embedded user interface: compressed by the build's generator, decompressed per request.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# The generator reads the window icon's pixels out of its PNG.
find_package(PNG REQUIRED)
if(VAULTMERE_BUILD_TESTS OR (VAULTMERE_DEV_SERVICE AND NOT VAULTMERE_FUZZ))
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  # JSON inside the loopback doubles only; the product has its own codec.
  find_package(nlohmann_json 3 REQUIRED)
endif()
if(VAULTMERE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
# The window and the tray of the program.
if(NOT VAULTMERE_FUZZ)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  # The character properties the tray draws names by: the same library WebKitGTK draws the
  # page with.
  pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
  # The window tests press keys of the X server itself (XTest), as a keyboard does.
  if(VAULTMERE_BUILD_TESTS)
    pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst x11)
  endif()
  # The keyring behind the biometric vault.
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  # GIO's desktop-entry reader, which the start-at-login tests read the autostart entry with.
  pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
endif()
