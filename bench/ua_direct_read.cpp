// Reference for bench/bridge_bench.py: the two reads a bridge "get" makes (Value, then
// UserAccessLevel), made directly by an open62541 client, one after the other.
// Usage: ua_direct_read URL NODEPATH COUNT   (NODEPATH as "2|Double": string id in namespace 2)
// Prints one line per read pair: its time in microseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

namespace {

void Quiet(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}
UA_Logger g_logger = {Quiet, nullptr, nullptr};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s URL NODEPATH COUNT\n", argv[0]);
        return 2;
    }
    std::string path = argv[2];
    size_t bar = path.find('|');
    if (bar == std::string::npos) return 2;
    UA_UInt16 ns = (UA_UInt16)atoi(path.substr(0, bar).c_str());
    std::string ident = path.substr(bar + 1);
    int count = atoi(argv[3]);

    UA_ClientConfig config;
    memset(&config, 0, sizeof(config));
    config.logging = &g_logger;
    if (UA_ClientConfig_setDefault(&config) != UA_STATUSCODE_GOOD) return 1;
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (!client || UA_Client_connect(client, argv[1]) != UA_STATUSCODE_GOOD) {
        fprintf(stderr, "ua_direct_read: no connection to %s\n", argv[1]);
        return 1;
    }
    UA_NodeId node = UA_NODEID_STRING(ns, const_cast<char*>(ident.c_str()));
    int failures = 0;
    for (int i = 0; i < count; i++) {
        UA_Variant value;
        UA_Variant_init(&value);
        UA_Byte level = 0;
        auto t0 = std::chrono::steady_clock::now();
        UA_StatusCode s = UA_Client_readValueAttribute(client, node, &value);
        if (s == UA_STATUSCODE_GOOD) s = UA_Client_readUserAccessLevelAttribute(client, node, &level);
        auto t1 = std::chrono::steady_clock::now();
        UA_Variant_clear(&value);
        if (s != UA_STATUSCODE_GOOD) failures++;
        printf("%.1f\n", std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    return failures == 0 ? 0 : 1;
}
