# The DHCP and DNS service, physical bridges and interface queries, purge and repair, end to end.
# setdhcpd_probe calls SetDHCPd with an action text the dispatcher never passes.
add_executable(setdhcpd_probe setdhcpd_probe.cpp)
target_link_libraries(setdhcpd_probe PRIVATE nw_build_policy libnetweave)
target_sources(netweave_e2e_test PRIVATE dhcp_test.cpp iface_test.cpp repair_test.cpp)
target_compile_definitions(netweave_e2e_test PRIVATE
                           NWTEST_SETDHCPD_PROBE="$<TARGET_FILE:setdhcpd_probe>")
add_dependencies(netweave_e2e_test setdhcpd_probe)
