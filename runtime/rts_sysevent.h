// Events: a task blocks until another task sets the event, or a time-out passes.
#ifndef RTS_SYSEVENT_H
#define RTS_SYSEVENT_H

#include "rts_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// A wait with this time-out ends only when the event is set (or deleted).
#define RTS_TIMEOUT_INFINITE 0xFFFFFFFFu

// An event is either set or not; it is created not set. A wait that finds it set (or sees it set)
// resets it and returns ERR_OK: each setting ends one wait, and settings made before the wait
// count once. Handles 0 and RTS_INVALID_HANDLE are never valid.
RTS_HANDLE SysEventCreate(const char* pszName, RTS_RESULT* pResult);
// Waits of other tasks end with ERR_FAILED.
RTS_RESULT SysEventDelete(RTS_HANDLE hEvent);
RTS_RESULT SysEventSet(RTS_HANDLE hEvent);
// ERR_OK when the event was set, ERR_TIMEOUT when timeoutMs passed first (0: never blocks).
RTS_RESULT SysEventWait(RTS_HANDLE hEvent, RTS_UI32 timeoutMs);

#ifdef __cplusplus
}
#endif

#endif
