// A pair of records for the subnet change as the engine might hold them after hands and tools
// touched them, with their exact re-encoded forms after a change to 172.20.0.5/16. Shared by the
// store's unit tests and netmender's end-to-end tests.
#pragma once

namespace db::testdata {

// A network record as the engine might hold it after hands and tools touched it: members out
// of order, a repeated member, 1500.0, tiny and huge numbers, markup and U+2028 in texts, and
// nested texts with blanks, their own member order and a second pool entry.
inline constexpr const char* kNetworkIn =
    R"({"name":"old","networkType":"bridge","mtu":1500.0,"id":"n1",)"
    R"("label":"caf\u00e9 \u2028 <b>&","small":1e-7,"big":1e21,)"
    R"("ipamV4Info":"[ {\"PoolID\":\"LocalDefault/172.18.0.0/16\", \"IPAMData\":)"
    R"(\"{\\\"Pool\\\":\\\"172.18.0.0/16\\\",\\\"Gateway\\\":\\\"172.18.0.1/16\\\",)"
    R"(\\\"AddressSpace\\\":\\\"LocalDefault\\\"}\"}, {\"PoolID\":\"second\"} ]",)"
    R"("ipamV4Config":"[{\"SubPool\":\"\",\"PreferredPool\":\"172.18.0.0/16\",)"
    R"(\"Gateway\":\"172.18.0.1\",\"AuxAddresses\":null}]","name":"net1"})";

inline constexpr const char* kNetworkOut =
    R"({"big":1e+21,"id":"n1",)"
    R"("ipamV4Config":"[{\"AuxAddresses\":null,\"Gateway\":\"172.20.0.1\",)"
    R"(\"PreferredPool\":\"172.20.0.5/16\",\"SubPool\":\"\"}]",)"
    R"("ipamV4Info":"[{\"IPAMData\":\"{\\\"AddressSpace\\\":\\\"LocalDefault\\\",)"
    R"(\\\"Gateway\\\":\\\"172.20.0.1/16\\\",\\\"Pool\\\":\\\"172.20.0.0/16\\\"}\",)"
    R"(\"PoolID\":\"LocalDefault/172.20.0.5/16\"},{\"PoolID\":\"second\"}]",)"
    "\"label\":\"caf\xc3\xa9 \\u2028 \\u003cb\\u003e\\u0026\","
    R"("mtu":1500,"name":"net1","networkType":"bridge","small":1e-7})";

inline constexpr const char* kBridgeIn =
    R"({"BridgeName":"br-n1","Mtu":1500.0,"DefaultGatewayIPv4":"\u003cnil\u003e",)"
    R"("AddressIPv4":"172.18.0.1/16","ID":"n1"})";
inline constexpr const char* kBridgeOut =
    R"({"AddressIPv4":"172.20.0.1/16","BridgeName":"br-n1",)"
    R"("DefaultGatewayIPv4":"\u003cnil\u003e","ID":"n1","Mtu":1500})";

}  // namespace db::testdata
