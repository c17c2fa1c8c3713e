// The runtime's web server: start call and the request record of a handed-over upgrade.
#ifndef RTS_WEBSERVER_H
#define RTS_WEBSERVER_H

#include "rts_types.h"
#include "rts_syssock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WebServerRequestHeader {
    const char* pszRawRequest;  // whole request up to and including the blank line, may be NULL
} WebServerRequestHeader;

typedef struct WebServerRequest {
    ISysSocket2* hSocket;  // ownership passes to the handler
    WebServerRequestHeader* pHeader;
    char peerAddress[16];  // IPv4 text
} WebServerRequest;

// Handlers the web server finds by name ("BrisaHandlerV3", "PeltoBrisaHandlerV3").
typedef RTS_RESULT (*PF_WEBSERVER_HANDLER)(WebServerRequest* pRequest, void* p1, void* p2, void* p3);

RTS_RESULT WebServerRequestRunning(void);

#ifdef __cplusplus
}
#endif

#endif
