# Tests of the host-library operations: a scripted library stands in for liblinkcfg.so and is
# handed to the shim directly, so the tests need neither the real host nor the sandbox.
if(NW_TESTS)
  add_library(linkcfg_fake MODULE testdata/linkcfg_fake.c)
  target_include_directories(linkcfg_fake PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(linkcfg_fake PRIVATE nw_build_policy)
  # What a test program that loads the scripted library links: where to find it, and the
  # program's symbols exported, since a sanitised library takes the sanitizers' runtime from
  # the program that loads it.
  add_library(linkcfg_fake_loader INTERFACE)
  target_compile_definitions(linkcfg_fake_loader INTERFACE
                             NW_LINKCFG_FAKE="$<TARGET_FILE:linkcfg_fake>")
  target_link_options(linkcfg_fake_loader INTERFACE -rdynamic)
  add_dependencies(linkcfg_fake_loader linkcfg_fake)
  add_executable(linkcfg_test linkcfg_test.cpp)
  target_compile_definitions(linkcfg_test PRIVATE NW_NETWEAVE_ROOT="${NW_NETWEAVE_ROOT}")
  target_link_libraries(linkcfg_test PRIVATE nw_build_policy halden nwjson linkcfg_fake_loader
                                             GTest::gtest_main)
  nw_add_test(linkcfg_test)
endif()
