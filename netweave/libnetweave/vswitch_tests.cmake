# Unit tests of the switch lifecycle's helpers and of the IP-security rules file.
if(NW_TESTS)
  add_executable(vswitch_test vswitch_test.cpp ipsec_test.cpp)
  target_link_libraries(vswitch_test PRIVATE libnetweave GTest::gtest_main)
  gtest_discover_tests(vswitch_test)
endif()
