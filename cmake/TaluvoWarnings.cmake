# Warnings every target of ours compiles with.
add_library(taluvo_warnings INTERFACE)
target_compile_options(taluvo_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
      -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough
      -Wno-missing-field-initializers -Wno-mismatched-new-delete>)
# Left out: g++ 12 reports -Wnull-dereference and -Wmismatched-new-delete inside inlined Asio,
# libstdc++ and coroutine-frame code (awaitable frames have their own operator new/delete), not
# in ours, so with -Werror they would only fail correct builds.
option(TALUVO_WERROR "Treat warnings as errors" OFF)
if(TALUVO_WERROR)
  target_compile_options(taluvo_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()

option(TALUVO_ASAN "Build with AddressSanitizer and UBSan" OFF)
option(TALUVO_TSAN "Build with ThreadSanitizer" OFF)
option(TALUVO_FUZZ "Build the fuzzers with libFuzzer (clang), AddressSanitizer and UBSan" OFF)
if(TALUVO_ASAN AND TALUVO_TSAN)
  message(FATAL_ERROR "TALUVO_ASAN and TALUVO_TSAN cannot be combined")
endif()
if(TALUVO_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TALUVO_TSAN)
  # ThreadSanitizer does not see std::atomic_thread_fence, and Asio's reference counts (its
  # executors' shared state) pair a releasing decrement with an acquire fence: it would
  # report each release as a race. Without std::atomic Asio counts with acquire-release
  # intrinsics the sanitizer understands; its fenced blocks add nothing to the mutexes that
  # order its handlers.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(TALUVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALUVO_FUZZ needs clang (libFuzzer)")
  endif()
  # Every object gets coverage and sanitizer instrumentation; only the harnesses link the fuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Debian 12's clang 16 supports what libstdc++ 12's <expected> needs but still announces the
  # older concepts level, which hides std::expected.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  target_compile_options(taluvo_warnings INTERFACE -Wno-unknown-warning-option)
endif()
