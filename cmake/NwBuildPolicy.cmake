# The build policy: what every target is compiled and linked with, as INTERFACE targets that each
# target links by name (nothing is set for a whole directory).
#
#   nw_warnings      the warnings, for C and C++ alike (C++ adds -Wold-style-cast)
#   nw_sanitize      AddressSanitizer and UndefinedBehaviorSanitizer (NW_SANITIZE), or libFuzzer's
#                    instrumentation with them (NW_FUZZ); empty otherwise
#   nw_build_policy  both: what a target links unless it has a reason not to
#
# The stand-in host library (hostsim/) links nw_warnings alone: it is loaded into programs that
# carry no sanitizer runtime. Warnings become errors through CMAKE_COMPILE_WARNING_AS_ERROR, which
# only the dev preset sets (see CMakePresets.json).
add_library(nw_warnings INTERFACE)
target_compile_options(nw_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)

add_library(nw_sanitize INTERFACE)
if(NW_SANITIZE)
  # A debug build with the sanitizers is optimised lightly (-O1), as the sanitizers' authors
  # advise: at -O0 the instrumented code runs about three times slower, and the suite with it.
  # At -O1 GCC's maybe-uninitialized analysis, which -O0 never runs, reports false positives
  # inside std::variant under the sanitizers' instrumentation; the release build keeps it.
  target_compile_options(nw_sanitize INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    $<$<CONFIG:Debug>:-O1>
    $<$<AND:$<CONFIG:Debug>,$<COMPILE_LANG_AND_ID:CXX,GNU>>:-Wno-maybe-uninitialized>
    $<$<AND:$<CONFIG:Debug>,$<COMPILE_LANG_AND_ID:C,GNU>>:-Wno-maybe-uninitialized>)
  # The sanitizers' runtimes are linked into each program: loaded as shared libraries, the
  # undefined-behaviour runtime's 6 MB of zeroed data is one more region that the leak check
  # walks at every exit, paging it in, which made every sanitised run some 17 ms dearer. A
  # sanitised module a test loads finds the runtime in its program (see linkcfg_tests.cmake).
  target_link_options(nw_sanitize INTERFACE -fsanitize=address,undefined
    $<$<LINK_LANG_AND_ID:CXX,GNU>:-static-libasan -static-libubsan>
    $<$<LINK_LANG_AND_ID:C,GNU>:-static-libasan -static-libubsan>)
endif()
if(NW_FUZZ)
  target_compile_options(nw_sanitize INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(nw_sanitize INTERFACE -fsanitize=address,undefined)
endif()

add_library(nw_build_policy INTERFACE)
target_link_libraries(nw_build_policy INTERFACE nw_warnings nw_sanitize)

# Fails the configure step when a target of the tree does not link the policy: a target that
# forgets it would build without the warnings, or without the sanitizers of the test build.
function(nw_check_build_policy dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY" OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT "nw_build_policy" IN_LIST links AND NOT "nw_warnings" IN_LIST links)
      message(FATAL_ERROR "target ${target} (${dir}) does not link nw_build_policy "
                          "(cmake/NwBuildPolicy.cmake)")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    nw_check_build_policy(${subdir})
  endforeach()
endfunction()
