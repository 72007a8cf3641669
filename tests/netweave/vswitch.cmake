# The virtual-switch actions and the host-library operations, end to end. linkcfg_probe drives
# single driver operations (GetDHCPdConf, NewBridge, GetIfCount) inside the sandbox.
add_executable(linkcfg_probe linkcfg_probe.cpp)
target_link_libraries(linkcfg_probe PRIVATE nw_build_policy halden)
target_sources(netweave_e2e_test PRIVATE vswitch_test.cpp)
target_link_libraries(netweave_e2e_test PRIVATE nwjson)
target_compile_definitions(netweave_e2e_test PRIVATE NWTEST_LINKCFG_PROBE="$<TARGET_FILE:linkcfg_probe>")
add_dependencies(netweave_e2e_test linkcfg_probe)
