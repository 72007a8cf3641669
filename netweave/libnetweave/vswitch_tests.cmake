# Unit tests of the switch lifecycle's helpers and of the IP-security rules file.
if(NW_TESTS)
  add_executable(vswitch_test vswitch_test.cpp ipsec_test.cpp settings_test.cpp)
  target_link_libraries(vswitch_test PRIVATE nw_build_policy libnetweave GTest::gtest_main)
  nw_add_test(vswitch_test)
endif()

# The lifecycle against a scripted host library (built beside the host-library operations).
if(NW_TESTS)
  add_executable(vswitch_host_test vswitch_host_test.cpp)
  target_link_libraries(vswitch_host_test PRIVATE nw_build_policy libnetweave linkcfg_fake_loader
                                                   GTest::gtest_main)
  nw_add_test(vswitch_host_test)
endif()
