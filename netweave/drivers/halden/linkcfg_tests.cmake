# Tests of the host-library operations: a scripted library stands in for liblinkcfg.so and is
# handed to the shim directly, so the tests need neither the real host nor the sandbox.
if(NW_TESTS)
  add_library(linkcfg_fake MODULE testdata/linkcfg_fake.c)
  target_include_directories(linkcfg_fake PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(linkcfg_fake PRIVATE nw_build_policy)
  add_executable(linkcfg_test linkcfg_test.cpp)
  target_compile_definitions(linkcfg_test PRIVATE NW_NETWEAVE_ROOT="${NW_NETWEAVE_ROOT}"
                                                  NW_LINKCFG_FAKE="$<TARGET_FILE:linkcfg_fake>")
  target_link_libraries(linkcfg_test PRIVATE nw_build_policy halden nwjson GTest::gtest_main)
  add_dependencies(linkcfg_test linkcfg_fake)
  nw_add_test(linkcfg_test)
endif()
