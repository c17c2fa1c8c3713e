// Runtime log.
#ifndef RTS_LOG_H
#define RTS_LOG_H

#include <stdarg.h>
#include "rts_types.h"

// Handle 0 is the runtime's main log; RTS_INVALID_HANDLE is dropped from every output.
#define LOG_STD_LOGGER ((RTS_HANDLE)0)

// Log classes.
#define LOG_INFO 0x1
#define LOG_WARNING 0x2
#define LOG_ERROR 0x4
#define LOG_EXCEPTION 0x8
#define LOG_DEBUG 0x10
#define LOG_MEMORY_TRACE 0x100000
#define LOG_REQUEST_TRACE 0x200000
#define LOG_TASK_TRACE 0x400000
#define LOG_ALL 0x7FFFFFFF

// Backend ids accepted by LogRegisterBackend.
#define LOG_BACKEND_FILE 0x104
#define LOG_BACKEND_CONSOLE 0x10B

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogOptions {
    char szName[32];
    RTS_UI32 bEnable;
    RTS_UI32 options;
    RTS_UI32 filter;        // a line is kept when (class & filter) != 0
    RTS_UI32 maxEntries;
    RTS_UI32 maxFileSize;
    RTS_UI32 maxFiles;
    RTS_UI32 reserved[4];   // left 0
} LogOptions;

RTS_RESULT LogAdd(RTS_HANDLE hLog, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, RTS_UI32 infoId,
                  const char* pszInfo, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT LogAddArg(RTS_HANDLE hLog, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, RTS_UI32 infoId,
                     const char* pszInfo, va_list* pArgList);
RTS_HANDLE LogCreate(const LogOptions* pOptions, RTS_RESULT* pResult);
RTS_RESULT LogDelete(RTS_HANDLE hLog);
RTS_RESULT LogRegisterBackend(RTS_HANDLE hLog, RTS_UI32 backendId);
RTS_RESULT LogUnregisterBackend(RTS_HANDLE hLog, RTS_UI32 backendId);

#ifdef __cplusplus
}
#endif

#endif
