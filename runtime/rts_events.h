// Application events of the runtime's application manager.
#ifndef RTS_EVENTS_H
#define RTS_EVENTS_H

#include "rts_types.h"

#define EVT_AppStateChanged 0x1002B
#define EVT_AppException 0x8001C
#define EVT_PrepareDownload 0x10009
#define EVT_DownloadDone 0x1000A
#define EVT_PrepareOnlineChange 0x10007
#define EVT_OnlineChangeDone 0x10008
#define EVT_PrepareDelete 0x1000C
#define EVT_DeleteDone 0x1000D

// Application states reported by EVT_AppStateChanged.
#define AS_NONE 0
#define AS_RUN 1
#define AS_STOP 2

#ifdef __cplusplus
extern "C" {
#endif

typedef struct APPLICATION_INFO {
    const char* pszName;
    RTS_UI32 state;
} APPLICATION_INFO;

// Parameter of EVT_AppStateChanged.
typedef struct EVTPARAM_AppStateChanged {
    APPLICATION_INFO* pApp;  // may be NULL
} EVTPARAM_AppStateChanged;

// Parameter of EVT_AppException.
typedef struct EVTPARAM_AppException {
    APPLICATION_INFO* pApp;  // may be NULL
    RTS_UI32 exceptionCode;
} EVTPARAM_AppException;

typedef struct EventParam {
    RTS_UI32 eventId;
    void* pParameter;  // event-specific record, may be NULL
} EventParam;

typedef void (*PF_EVENTCALLBACK)(EventParam* pEventParam);

RTS_HANDLE EventOpen(RTS_UI32 eventId, RTS_UI32 cmpIdProvider, RTS_RESULT* pResult);
RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACK pfCallback, RTS_UI32 bIec);
RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACK pfCallback);

#ifdef __cplusplus
}
#endif

#endif
