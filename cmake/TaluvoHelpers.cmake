# taluvo_add_library(<target> [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [INCLUDE <dir>])
# A library of ours, static unless TALUVO_SHARED_LIBRARIES is on; without sources it becomes an
# interface library.
function(taluvo_add_library target)
  cmake_parse_arguments(A "" "INCLUDE" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_INCLUDE)
    set(A_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(A_SOURCES)
    add_library(${target} ${TALUVO_LIBRARY_KIND} ${A_SOURCES})
    # No <target>_EXPORTS define: a shared build compiles the same command lines as a static one,
    # so both share compiled objects through ccache.
    set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
    target_include_directories(${target} PUBLIC ${A_INCLUDE}
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS} taluvo_warnings)
    taluvo_use_pch(${target} library ${A_PUBLIC_DEPS} ${A_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${A_INCLUDE})
    target_link_libraries(${target} INTERFACE ${A_PUBLIC_DEPS})
  endif()
endfunction()

# taluvo_add_test(<target> LABEL unit|integration|interop|e2e SOURCES ... [DEPS ...] [COST n])
# A GoogleTest executable whose cases CTest lists one by one under the given label. COST starts
# cases known to take minutes first, so a parallel run does not end waiting on one of them.
function(taluvo_add_test target)
  if(NOT TALUVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;COST" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(cost)
  if(A_COST)
    set(cost COST ${A_COST})
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest_main taluvo_warnings
      $<TARGET_NAME_IF_EXISTS:taluvo_test_support>)
  taluvo_use_pch(${target} test ${A_DEPS})
  # The cases are listed right after the link, in parallel with the rest of the build, and kept
  # until the program changes: listed when CTest starts they would run one program after another,
  # minutes under the sanitizers, whose programs each take most of a second just to start.
  gtest_discover_tests(${target}
      DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${cost})
endfunction()

# taluvo_add_tests_in(<dir> <prefix> [DEPS ...]): one test executable per *_test.cpp in <dir>.
# The label follows the file name: *_interop_test.cpp, *_integration_test.cpp, *_e2e_test.cpp,
# anything else is a unit test.
function(taluvo_add_tests_in dir prefix)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(name ${t} NAME_WE)
    set(label unit)
    foreach(kind integration interop e2e)
      if(name MATCHES "_${kind}_test$")
        set(label ${kind})
      endif()
    endforeach()
    taluvo_add_test(${prefix}_${name} LABEL ${label} SOURCES ${t} DEPS ${A_DEPS})
  endforeach()
endfunction()

# taluvo_embed_files(<target> NAMESPACE <ns> OUTPUT <name.cpp> [INCLUDE <header>] [STEM_NAMES]
#                    FILES <file>...)
# Compiles the files into <target> as std::string_views in <ns>, byte for byte (see
# cmake/TaluvoEmbed.cmake for the names); the header declaring them is the caller's.
function(taluvo_embed_files target)
  cmake_parse_arguments(A "STEM_NAMES" "NAMESPACE;OUTPUT;INCLUDE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${A_OUTPUT})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${out}" "-DINPUTS=${A_FILES}" "-DNAMESPACE=${A_NAMESPACE}"
            "-DINCLUDE=${A_INCLUDE}" "-DSTEM_NAMES=${A_STEM_NAMES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/TaluvoEmbed.cmake
    DEPENDS ${A_FILES} ${PROJECT_SOURCE_DIR}/cmake/TaluvoEmbed.cmake
    COMMENT "Embedding ${A_OUTPUT}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
