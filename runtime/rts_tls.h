// TLS contexts for TLS socket instances (class 103).
#ifndef RTS_TLS_H
#define RTS_TLS_H

#include "rts_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The named configuration (e.g. "WebServer") gives certificate and key files.
RTS_HANDLE TlsCreateContext(const char* pszConfigName, RTS_RESULT* pResult);
RTS_RESULT TlsFreeContext(RTS_HANDLE hContext);

#ifdef __cplusplus
}
#endif

#endif
