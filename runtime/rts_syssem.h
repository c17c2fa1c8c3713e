// Semaphores.
#ifndef RTS_SYSSEM_H
#define RTS_SYSSEM_H

#include "rts_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Semaphores: re-entrant for the thread that holds them.
RTS_HANDLE SysSemCreate(RTS_RESULT* pResult);
RTS_RESULT SysSemDelete(RTS_HANDLE hSem);
RTS_RESULT SysSemEnter(RTS_HANDLE hSem);
RTS_RESULT SysSemLeave(RTS_HANDLE hSem);

#ifdef __cplusplus
}
#endif

#endif
