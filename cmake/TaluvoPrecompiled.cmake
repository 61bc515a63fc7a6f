# Precompiled headers: the outside headers nearly every translation unit parses (the standard
# library, fmt, nlohmann/json, Asio's coroutine core, GoogleTest in tests) are compiled once per
# build into two headers, one for our libraries and one for the test programs, and every other
# target reuses one of them.
#
# A precompiled header is only used when the compiler sees the same settings it was made with
# (position-independent code kind, debug level, the macros its headers test); -Winvalid-pch, which
# CMake adds, turns a mismatch into an error under TALUVO_WERROR instead of a silent slow build.
# So every target that reuses one gets taluvo_pch_settings: the macros of the libraries the headers
# come from and -pthread, whether or not the target links them itself.
option(TALUVO_PCH "Precompile the most used outside headers" ON)
if(TALUVO_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TALUVO_PCH OFF)
endif()

add_library(taluvo_pch_settings INTERFACE)
if(TALUVO_PCH)
  target_compile_definitions(taluvo_pch_settings INTERFACE
      $<TARGET_PROPERTY:taluvo_asio,INTERFACE_COMPILE_DEFINITIONS>
      $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>
      # Abseil's flags (through gRPC) bring it to some targets; Asio's headers test it.
      NOMINMAX)
  # -fpch-preprocess keeps the precompiled header usable when ccache preprocesses a file.
  target_compile_options(taluvo_pch_settings INTERFACE
      "$<$<COMPILE_LANGUAGE:CXX>:-pthread;-fpch-preprocess>")

  # ccache refuses files that use a precompiled header unless told that the macros defined in
  # it and __TIME__-like macros do not change its output.
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "(^|/|;)ccache$")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
endif()

set(taluvo_pch_plain_headers
    <algorithm> <array> <atomic> <charconv> <chrono> <cstdint> <deque> <expected> <filesystem>
    <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <sstream>
    <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
# Asio's headers define error-category references that need its compiled part (base_async), so
# they go only into targets that link it anyway.
set(taluvo_pch_asio_headers
    <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
    <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>)

# The hosts: object libraries that only make the header, for our libraries (position-independent
# code) and for test programs (position-independent executables), each with Asio and without
# (_plain).
function(taluvo_pch_host name pic)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ${pic})
  target_link_libraries(${name} PRIVATE taluvo_pch_settings taluvo_warnings
                        nlohmann_json::nlohmann_json fmt::fmt Boost::headers ${ARGN})
  target_precompile_headers(${name} PRIVATE ${taluvo_pch_plain_headers})
  if(NOT name MATCHES "_plain$")
    target_precompile_headers(${name} PRIVATE ${taluvo_pch_asio_headers})
  endif()
  if(ARGN)
    # As an executable's objects are: the compiler default here is a PIE, and CMake adds -fPIE
    # to executables whenever position-independent code is on.
    if(CMAKE_POSITION_INDEPENDENT_CODE)
      target_compile_options(${name} PRIVATE -fPIE)
    endif()
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
    target_compile_definitions(${name} PRIVATE
        $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_DEFINITIONS>)
  endif()
endfunction()

if(TALUVO_PCH)
  foreach(variant "" _plain)
    taluvo_pch_host(taluvo_pch_library${variant} ON)
    if(TALUVO_BUILD_TESTS)
      taluvo_pch_host(taluvo_pch_test${variant} OFF GTest::gtest)
    endif()
  endforeach()
endif()

# taluvo_links_asio(<out> <item>...): whether linking the items brings in base_async.
function(taluvo_links_asio out)
  set(result OFF)
  foreach(item IN LISTS ARGN)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(real ${item} ALIASED_TARGET)
    if(real)
      set(item ${real})
    endif()
    if(item STREQUAL "base_async")
      set(result ON)
      break()
    endif()
    get_property(known GLOBAL PROPERTY taluvo_links_asio_${item} SET)
    if(NOT known)
      get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
      if(NOT deps)
        set(deps)
      endif()
      taluvo_links_asio(links ${deps})
      set_property(GLOBAL PROPERTY taluvo_links_asio_${item} ${links})
    endif()
    get_property(links GLOBAL PROPERTY taluvo_links_asio_${item})
    if(links)
      set(result ON)
      break()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# taluvo_use_pch(<target> library|test <dep>...): <target>, which links the deps, reuses the
# matching precompiled header.
function(taluvo_use_pch target kind)
  target_link_libraries(${target} PRIVATE taluvo_pch_settings)
  if(TALUVO_PCH)
    taluvo_links_asio(asio ${target} ${ARGN})
    if(asio)
      target_precompile_headers(${target} REUSE_FROM taluvo_pch_${kind})
    else()
      target_precompile_headers(${target} REUSE_FROM taluvo_pch_${kind}_plain)
    endif()
  endif()
endfunction()

# taluvo_skip_pch(<source>...): these compile without the precompiled header. g++ 12 reports
# -Warray-bounds inside inlined std::string concatenation (operator+ on a temporary) in some files
# once the header changes what it inlines; the warning is that compiler's known false positive.
function(taluvo_skip_pch)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
