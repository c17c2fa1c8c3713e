// Tasks (threads).
#ifndef RTS_SYSTASK_H
#define RTS_SYSTASK_H

#include "rts_types.h"

// Status bits of SYS_TASK_INFO.status.
#define TASK_STATUS_RUNNING 0x01
#define TASK_STATUS_SUSPENDED 0x04  // created, not resumed yet
#define TASK_STATUS_EXCEPTION 0x08  // ended by an exception
#define TASK_STATUS_ENDED 0x10      // the task function returned without SysTaskExit

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SYS_TASK_PARAM {
    RTS_HANDLE hTask;
    volatile RTS_UI32 bExit;  // exit request; read with SysTaskExitRequested
    RTS_UI32 interval;        // microseconds
    void* pParam;             // the argument given to SysTaskCreate
} SYS_TASK_PARAM;

static inline int SysTaskExitRequested(const SYS_TASK_PARAM* p) {
    return __atomic_load_n(&p->bExit, __ATOMIC_ACQUIRE) != 0;
}

typedef struct SYS_TASK_INFO {
    const char* pszName;
    volatile RTS_UI32 status;  // written by the task's thread; read with SysTaskStatus
    RTS_UI32 priority;
    RTS_UI32 interval;
    RTS_HANDLE hTask;
} SYS_TASK_INFO;

static inline RTS_UI32 SysTaskStatus(const SYS_TASK_INFO* p) { return __atomic_load_n(&p->status, __ATOMIC_ACQUIRE); }

typedef struct RTS_REG_CONTEXT {
    RTS_UINTPTR IP;
    RTS_UINTPTR BP;
    RTS_UINTPTR SP;
} RTS_REG_CONTEXT;

typedef void (*SYS_TASK_FUNCTION)(SYS_TASK_PARAM* pParam);
typedef RTS_RESULT (*SYS_TASK_EXCEPTION_HANDLER)(SYS_TASK_INFO* pInfo, RTS_UI32 exceptionCode,
                                                RTS_REG_CONTEXT context);

// Created suspended; RTS_INVALID_HANDLE (and *pResult != 0) on failure.
RTS_HANDLE SysTaskCreate(const char* pszTaskName, SYS_TASK_FUNCTION pFunction, void* pParam, RTS_UI32 priority,
                         RTS_UI32 intervalUs, RTS_UI32 stackSize, SYS_TASK_EXCEPTION_HANDLER pExceptionHandler,
                         RTS_RESULT* pResult);
RTS_RESULT SysTaskResume(RTS_HANDLE hTask);
RTS_RESULT SysTaskEnter(RTS_HANDLE hTask);
RTS_RESULT SysTaskLeave(RTS_HANDLE hTask);
// Sleeps ms milliseconds; returns early when the exit flag is set.
RTS_RESULT SysTaskWaitSleep(RTS_HANDLE hTask, RTS_UI32 ms);
RTS_RESULT SysTaskSetExit(RTS_HANDLE hTask);
// Sets the exit flag and waits; 0 when the task ended (its handle is freed), 1 when it did not.
RTS_RESULT SysTaskExit(RTS_HANDLE hTask, RTS_UI32 timeoutMs);
// Called by the task itself before it returns.
RTS_RESULT SysTaskEnd(RTS_HANDLE hTask, RTS_RESULT exitCode);
RTS_RESULT SysTaskGetInfo(RTS_HANDLE hTask, SYS_TASK_INFO** ppInfo);
// Every thread has a distinct handle, registered on first use.
RTS_RESULT SysTaskGetCurrent(RTS_HANDLE* phTask);

#ifdef __cplusplus
}
#endif

#endif
