# How tests are registered with ctest: one ctest test per test binary, which runs all of its cases
# in one process (a sanitised process costs a start-up and a leak scan, far more than most cases).
# A binary whose cases take long is split into SHARDS processes (Google Test's own sharding), so
# that both cores stay busy.
#
#   nw_add_test(<target> [NAME <name>] [SHARDS <n>] [TIMEOUT <seconds>] [COST <seconds>]
#               [LABELS <label>...] [RESOURCE_LOCK <resource>...])
#
# NAME is the ctest name (default: the target's); shards are named <name>.<i>of<n>. TIMEOUT is
# per process (default 300 s). COST is about how long one process (one shard) runs: ctest starts
# the costliest tests first, so that a long one does not start last and leave a core idle. (ctest
# learns the costs from earlier runs in the same build tree; a fresh tree, as in CI, knows only
# these.) Tests that run scripts/nas-sandbox carry the label `sandbox`
# (`ctest -L sandbox`, `ctest -LE sandbox`). Sandboxes share nothing (their own namespaces,
# temporary directories, the build's host files read-only), so they need no RESOURCE_LOCK; give one
# to tests that do share something, e.g. a fixed path.
#
# One case:   build/dev/<dir>/<binary> --gtest_filter='Suite.Case'
# A failure:  ctest --output-on-failure prints the whole binary's output; the failed cases are
#             listed at its end, and a crash or a hang follows the "[ RUN ]" line of its case.
function(nw_add_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;SHARDS;TIMEOUT;COST" "LABELS;RESOURCE_LOCK")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nw_add_test(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_NAME)
    set(arg_NAME ${target})
  endif()
  if(NOT arg_SHARDS)
    set(arg_SHARDS 1)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()

  set(names)
  if(arg_SHARDS EQUAL 1)
    add_test(NAME ${arg_NAME} COMMAND ${target})
    list(APPEND names ${arg_NAME})
  else()
    math(EXPR last "${arg_SHARDS} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      set(name ${arg_NAME}.${number}of${arg_SHARDS})
      add_test(NAME ${name} COMMAND ${target})
      set_tests_properties(${name} PROPERTIES
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${arg_SHARDS};GTEST_SHARD_INDEX=${index}")
      list(APPEND names ${name})
    endforeach()
  endif()
  set_tests_properties(${names} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  if(arg_COST)
    set_tests_properties(${names} PROPERTIES COST ${arg_COST})
  endif()
  if(arg_LABELS)
    set_tests_properties(${names} PROPERTIES LABELS "${arg_LABELS}")
  endif()
  if(arg_RESOURCE_LOCK)
    set_tests_properties(${names} PROPERTIES RESOURCE_LOCK "${arg_RESOURCE_LOCK}")
  endif()
endfunction()

# Google Test's per-case registration would bring back one process per case.
function(gtest_discover_tests)
  message(FATAL_ERROR "register test binaries with nw_add_test() (cmake/NwTest.cmake), "
                      "not gtest_discover_tests()")
endfunction()
function(gtest_add_tests)
  message(FATAL_ERROR "register test binaries with nw_add_test() (cmake/NwTest.cmake), "
                      "not gtest_add_tests()")
endfunction()
