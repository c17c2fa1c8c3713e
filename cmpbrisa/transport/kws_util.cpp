// Logging and memory helpers of the transport.
#include <stdarg.h>
#include <stdio.h>

#include "CmpBrisa.h"
#include "CmpBrisaImports.h"
#include "kws_internal.h"

// Formats log lines and passes them, like clock and heap requests, to runtime functions held in
// pointers that may be null. The three variadic log functions differ only in log handle and error
// id and meet in kws_vlog, which drops the line when no log function is bound. The memory helpers
// report failure by a null return, and pResult may be null.
static RTS_HANDLE kws_own_log(void) { return s_hLog; }

bool kws_can_log(void) { return pfLogAdd != nullptr; }

static void kws_vlog(RTS_HANDLE h, RTS_UI32 logClass, RTS_RESULT id, const char* fmt, va_list ap) {
    if (!pfLogAdd) return;
    // A longer message is cut to 511 characters and the terminator.
    char line[512];
    vsnprintf(line, sizeof(line), fmt, ap);
    // The finished text goes through "%s", so a percent sign in it is not read as a format again.
    pfLogAdd(h, kWS_CMPID, logClass, id, 0, "%s", line);
}

void kws_log(RTS_UI32 logClass, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kws_vlog(kws_own_log(), logClass, 0, fmt, ap);
    va_end(ap);
}

void kws_log_id(RTS_UI32 logClass, RTS_RESULT errorId, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kws_vlog(kws_own_log(), logClass, errorId, fmt, ap);
    va_end(ap);
}

void kws_log_rt(RTS_UI32 logClass, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kws_vlog(LOG_STD_LOGGER, logClass, 0, fmt, ap);
    va_end(ap);
}

RTS_UI32 kws_now_ms(void) { return pfSysTimeGetMs ? pfSysTimeGetMs() : 0; }

void* kws_alloc(RTS_UI32 size, RTS_RESULT* pResult) {
    if (!pfSysMemAllocData) {
        if (pResult) *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    return pfSysMemAllocData(kWS_TAG, size, pResult);
}

void kws_free(void* p) {
    if (p && pfSysMemFreeData) pfSysMemFreeData(kWS_TAG, p);
}

void* kws_realloc(void* p, RTS_UI32 size, RTS_RESULT* pResult) {
    // Lets a caller such as kws_reserve_rest grow a buffer it does not have yet.
    if (!p) return kws_alloc(size, pResult);
    if (pfSysMemReallocData) return pfSysMemReallocData(kWS_TAG, p, size, pResult);
    // Nothing was freed here: p is still valid and still the caller's.
    if (pResult) *pResult = ERR_NOMEMORY;
    return nullptr;
}
