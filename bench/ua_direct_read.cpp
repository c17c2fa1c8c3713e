// References for bench/bridge_bench.py, made directly by one open62541 client that stays connected
// for the whole run (its first reads, slower, are the caller's warm-up):
//   "two N": N times the Value read, then the UserAccessLevel read (two round trips);
//   "one N": N times one Read request with both attributes (what a bridge "get" sends).
// Usage: ua_direct_read URL NODEPATH   (NODEPATH as "2|Double": string id in namespace 2)
// Reads commands from standard input, one per line; answers each with one line per read (its time
// in microseconds) and then "END", or "ERR <text>". Ends at the end of its input.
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

// The two reads a "get" stood for before: Value, then UserAccessLevel.
UA_StatusCode ReadTwice(UA_Client* client, const UA_NodeId& node) {
    UA_Variant value;
    UA_Variant_init(&value);
    UA_Byte level = 0;
    UA_StatusCode s = UA_Client_readValueAttribute(client, node, &value);
    if (s == UA_STATUSCODE_GOOD) s = UA_Client_readUserAccessLevelAttribute(client, node, &level);
    UA_Variant_clear(&value);
    return s;
}

// One Read request with both attributes.
UA_StatusCode ReadOnce(UA_Client* client, const UA_NodeId& node) {
    UA_ReadValueId items[2];
    for (UA_ReadValueId& item : items) {
        UA_ReadValueId_init(&item);
        item.nodeId = node;
    }
    items[0].attributeId = UA_ATTRIBUTEID_VALUE;
    items[1].attributeId = UA_ATTRIBUTEID_USERACCESSLEVEL;
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = items;
    request.nodesToReadSize = 2;
    UA_ReadResponse response = UA_Client_Service_read(client, request);
    UA_StatusCode s = response.responseHeader.serviceResult;
    if (s == UA_STATUSCODE_GOOD && response.resultsSize != 2) s = UA_STATUSCODE_BADUNEXPECTEDERROR;
    if (s == UA_STATUSCODE_GOOD) s = response.results[0].status | response.results[1].status;
    UA_ReadResponse_clear(&response);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s URL NODEPATH\n", argv[0]);
        return 2;
    }
    std::string path = argv[2];
    size_t bar = path.find('|');
    if (bar == std::string::npos) return 2;
    UA_UInt16 ns = (UA_UInt16)atoi(path.substr(0, bar).c_str());
    std::string ident = path.substr(bar + 1);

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
    char line[64];
    while (fgets(line, sizeof(line), stdin)) {
        char mode[8] = "";
        int count = 0;
        if (sscanf(line, "%7s %d", mode, &count) != 2 || count < 0 ||
            (strcmp(mode, "two") != 0 && strcmp(mode, "one") != 0)) {
            printf("ERR usage: two|one COUNT\n");
            fflush(stdout);
            continue;
        }
        bool two = strcmp(mode, "two") == 0;
        for (int i = 0; i < count; i++) {
            auto t0 = std::chrono::steady_clock::now();
            UA_StatusCode s = two ? ReadTwice(client, node) : ReadOnce(client, node);
            auto t1 = std::chrono::steady_clock::now();
            if (s != UA_STATUSCODE_GOOD) failures++;
            printf("%.1f\n", std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        printf("END\n");
        fflush(stdout);
    }
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    return failures == 0 ? 0 : 1;
}
