// Internal interface between the socket layer, TLS and the web server.
#ifndef HOST_NET_INTERNAL_H
#define HOST_NET_INTERNAL_H

#include <openssl/ssl.h>

#include <string>

#include "net_control.h"

namespace host {
namespace net {

// Faults in effect (settings of [NetTest] read on first use, then SetFaults).
Faults CurrentFaults();

// Wraps a connected, non-blocking plain OS socket into a socket handle (takes the fd; closed on failure).
RTS_HANDLE SockAdoptFd(int fd, RTS_RESULT* pResult);
// Creates a socket instance of class 309 around an adopted handle (classId and hOs set).
ISysSocket2* SockInstanceForHandle(RTS_HANDLE hOs);

// Peer address as it is reported (network order), after the configured rewrite.
RTS_UI32 PeerAddressRewrite(RTS_UI32 addr);

// The SSL_CTX of a TLS context handle with a reference taken (SSL_CTX_free it), NULL when invalid.
SSL_CTX* TlsContextAcquire(RTS_HANDLE hContext);

}  // namespace net
}  // namespace host

#endif
