// Test controls of the socket layer, TLS and the web server: failure and throttle injection,
// peer address rewrite, and a web server started with an explicit configuration.
// The same faults can be set for end-to-end runs in the settings file, section [NetTest]:
//   FailBind, FailListen, FailAccept, FailRecv, FailSelect, FailKeepAlive, FailSendBuffer = result code
//   SendCap = bytes per send, SendBlockEvery = N (every N-th send would block),
//   PeerAddress = IPv4 text reported for every accepted or handed-over peer,
//   FailTlsContext = result code of TlsCreateContext.
// Result code 0 means "no fault". Settings are read once, at the first socket operation.
#ifndef HOST_NET_CONTROL_H
#define HOST_NET_CONTROL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rts.h"

namespace host {
namespace net {

// Global faults (0 = none).
struct Faults {
    RTS_RESULT failBind = 0;
    RTS_RESULT failListen = 0;
    RTS_RESULT failAccept = 0;      // 518 gives "try again"
    RTS_RESULT failRecv = 0;        // every recv
    RTS_RESULT failSelect = 0;
    RTS_RESULT failKeepAlive = 0;   // setOption SO_KEEPALIVE (both forms)
    RTS_RESULT failSendBuffer = 0;  // setOption SO_SNDBUF
    RTS_I32 sendCap = 0;            // bytes per send of every socket, 0 = no cap
    RTS_I32 sendBlockEvery = 0;     // every N-th send of a socket gives 518
    std::string peerAddress;        // "" = the real peer
    RTS_RESULT failTlsContext = 0;
};

// Replaces the global faults (also those read from the settings).
void SetFaults(const Faults& faults);
Faults GetFaults();
void ResetFaults();

// Per socket: at most maxBytes per send (0 = no cap); the next n sends give 518;
// the next recv gives the result (0 = none).
bool SetSendCap(RTS_HANDLE hOs, RTS_I32 maxBytes);
bool BlockSends(RTS_HANDLE hOs, RTS_I32 n);
bool FailNextRecv(RTS_HANDLE hOs, RTS_RESULT result);

// The next accepted or handed-over connection gets at most maxBytes per send (0 = no cap).
void SetNextConnectionSendCap(RTS_I32 maxBytes);

// Number of OS sockets and socket instances alive.
size_t OpenSocketCount();
size_t InstanceCount();

// Local port a socket is bound to (0 when unknown).
uint16_t LocalPort(RTS_HANDLE hOs);

// The web server with an explicit configuration. Port 0 takes a free port (see WebServerPort).
struct WebServerConfig {
    int32_t port = 8080;
    std::string bindAddress = "0.0.0.0";
    // Upgrade requests: the first route whose path prefix matches names the handler.
    std::vector<std::pair<std::string, std::string>> routes = {{"/PeltoWS", "PeltoBrisaHandlerV3"}};
    std::string defaultHandler = "BrisaHandlerV3";
    int32_t maxRequestSize = 8192;
    int32_t requestTimeoutMs = 5000;
    int32_t maxPending = 16;
};
// Reads [CmpWebServer]: WebServerPortNr, BindAddress, Route.N ("<path prefix> <handler>"),
// DefaultHandler, MaxRequestSize, RequestTimeout (ms), MaxPending.
WebServerConfig WebServerConfigFromSettings();
bool WebServerStartWith(const WebServerConfig& config, std::string* error);
// Port the web server listens on (0 when it does not run).
uint16_t WebServerPort();

}  // namespace net
}  // namespace host

#endif
