// Calling IEC code.
#ifndef RTS_SYSCPU_H
#define RTS_SYSCPU_H

#include "rts_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// IEC convention of PLC functions and IEC library functions: one parameter block, result inside it.
typedef void (*PF_IEC_FUNCTION)(void* pParamBlock);

// Runs the PLC function synchronously on the calling thread; non-zero when it was not run.
RTS_RESULT SysCpuCallIecFuncWithParams(PF_IEC_FUNCTION pfIecFunc, void* pParam, RTS_UI32 paramSize);

#ifdef __cplusplus
}
#endif

#endif
