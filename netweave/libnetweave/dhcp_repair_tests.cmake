# Unit tests of the DHCP service, physical bridge and repair steps that need no host.
if(NW_TESTS)
  add_executable(dhcp_repair_test dhcp_repair_test.cpp)
  target_link_libraries(dhcp_repair_test PRIVATE nw_build_policy libnetweave GTest::gtest_main)
  nw_add_test(dhcp_repair_test)
endif()
