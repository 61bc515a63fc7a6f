# Every outside library the project links, found once for all targets.
# All come from Debian 12 packages installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

foreach(spec
    "sodium:libsodium" "icu:icu-uc;icu-i18n" "re2:re2" "curl:libcurl" "sqlite3:sqlite3"
    "vterm:vterm" "secret:libsecret-1" "gtk:gtk+-3.0"
    "appindicator:ayatana-appindicator3-0.1" "notify:libnotify"
    "seccomp:libseccomp" "archive:libarchive" "brotli:libbrotlienc;libbrotlidec"
    "grpcpp:grpc++" "plist:libplist++-2.0")
  string(REPLACE ":" ";" parts "${spec}")
  list(GET parts 0 name)
  list(SUBLIST parts 1 -1 modules)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${modules})
  add_library(dep::${name} ALIAS PkgConfig::${name})
endforeach()

# Asio and Beast are compiled once (see libs/base/src/async/asio_impl.cpp and libs/net)
# instead of in every translation unit that includes them.
add_library(taluvo_asio INTERFACE)
target_link_libraries(taluvo_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(taluvo_asio INTERFACE
    BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED)

# BLAKE3: the reference C implementation shipped as source by Debian.
file(GLOB TALUVO_BLAKE3_DIR LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(GET TALUVO_BLAKE3_DIR 0 TALUVO_BLAKE3_DIR)
if(NOT EXISTS ${TALUVO_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 sources not found; run scripts/setup (librust-blake3-dev)")
endif()
add_library(taluvo_blake3 ${TALUVO_LIBRARY_KIND}
    ${TALUVO_BLAKE3_DIR}/blake3.c ${TALUVO_BLAKE3_DIR}/blake3_dispatch.c
    ${TALUVO_BLAKE3_DIR}/blake3_portable.c
    ${TALUVO_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${TALUVO_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${TALUVO_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${TALUVO_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(taluvo_blake3 SYSTEM PUBLIC ${TALUVO_BLAKE3_DIR})
