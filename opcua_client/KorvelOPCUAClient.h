// Internals shared by the frame and the client functions of CmpKorvelOPCUAClient.
#ifndef KORVEL_OPCUA_CLIENT_H
#define KORVEL_OPCUA_CLIENT_H

#include <stdarg.h>

#include <open62541/plugin/log.h>

#include "kUA.h"
#include "rts_cm.h"
#include "rts_log.h"

#define CMPID_CmpKorvelOPCUAClient 0x10182063u
#define CMP_VERSION_CmpKorvelOPCUAClient 0x0305101Eu

typedef RTS_RESULT (*PF_LOGADD)(RTS_HANDLE hLog, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId,
                                RTS_UI32 infoId, const char* pszInfo, ...) __attribute__((format(printf, 6, 7)));
typedef RTS_RESULT (*PF_LOGADDARG)(RTS_HANDLE hLog, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId,
                                   RTS_UI32 infoId, const char* pszInfo, va_list* pArgList);

typedef RTS_RESULT (*PF_SETTGGETINTVALUE)(const char* pszSection, const char* pszKey, RTS_I32* piValue,
                                          RTS_I32 iDefault, RTS_UI32 bCached);

extern "C" {
extern volatile RTS_HANDLE s_hLog;
extern PF_SETTGGETINTVALUE pfSettgGetIntValue;
extern PF_LOGADD pfLogAdd;
extern PF_LOGADDARG pfLogAddArg;

// open62541 logger function of every client of the component.
void UA_Log_CoDeSys_Log(void* logContext, UA_LogLevel level, UA_LogCategory category, const char* msg,
                        va_list args);
}

// The logger record handed to every client configuration (no context, no clear function).
extern UA_Logger g_kUA_Logger;

// Runtime log class of an open62541 log level.
RTS_UI32 kUA_LogClassOfLevel(int level);

// The open62541 version the component runs with, "v1.4.x".
const char* kUA_LinkedVersion();

// One line of the component into s_hLog; skipped without LogAdd.
#define KUA_LOG(classId, ...)                                                          \
    do {                                                                               \
        if (pfLogAdd) pfLogAdd(s_hLog, CMPID_CmpKorvelOPCUAClient, (classId), 0, 0, __VA_ARGS__); \
    } while (0)

#endif
