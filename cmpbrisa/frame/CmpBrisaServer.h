// The running server: transport context and the settings record it was made from.
#ifndef CMPBRISA_SERVER_H
#define CMPBRISA_SERVER_H

#include "CmpBrisa.h"
#include "kWS.h"

// Transport context; null while there is none. Read and replaced only under hSemRequest
// once the server runs.
extern kWS_CONTEXT* gContext;

// gContext as other threads must read and write it (it is published after the semaphores).
inline kWS_CONTEXT* BrisaContext(void) { return __atomic_load_n(&gContext, __ATOMIC_ACQUIRE); }

// Reads the settings of section CmpBrisa into the zeroed record, with the corrections of
// the start-up (exposed for the tests).
void ReadServerSettings(kWS_SERVER_SETTINGS* pSettings);

// Ends the server task's sleep: the next service cycle starts at once (no effect without the task).
void BrisaWakeServiceCycle(void);
// The "*EXCEPTION*" line of a task's exception handler, into the runtime's log and the own log.
void BrisaLogTaskException(const SYS_TASK_INFO* pInfo, RTS_UI32 exceptionCode, const RTS_REG_CONTEXT& context);
// Enter and leave hSemRequest while it exists; Enter returns whether it was entered.
bool BrisaEnterRequestLock(void);
void BrisaLeaveRequestLock(bool entered);

#endif
