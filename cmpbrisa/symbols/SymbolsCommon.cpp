// Logging, formatting and heap helpers of the symbol read side.
#include <cstdio>
#include <cstring>

#include "SymbolsLocal.h"

#if __has_include("linux-util.h")
#include "linux-util.h"
#define SYM_HAVE_UTIL 1
#endif

// Defaults until the frame and the request layer provide their own definitions.
__attribute__((weak)) RTS_HANDLE s_hLog = RTS_INVALID_HANDLE;
__attribute__((weak)) RTS_HANDLE s_hInterface = RTS_INVALID_HANDLE;

#ifdef SYM_HAVE_UTIL
// The frame's REAL and LREAL formatters, when linked.
#pragma weak sprintf_s_f
#pragma weak sprintf_s_fd
#endif

int SymPrintf(char* buf, RTS_UI32 size, const char* fmt, ...) {
    if (!buf || size == 0)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0 || (RTS_UI32)n >= size)
        return -1;
    return n;
}

static int StuPrintf(char* buf, RTS_UI32 size, const char* fmt, void* pValue, RTS_UI32 typeClass) {
    if (!pfstusprintf || !buf || size == 0)
        return -1;
    char format[40];
    snprintf(format, sizeof(format), "%s", fmt);
    stusprintf_struct p;
    memset(&p, 0, sizeof(p));
    p.pszFormat = format;
    p.pValue = pValue;
    p.typeClass = typeClass;
    p.pszOut = buf;
    p.outSize = size;
    p.stusprintf = 0;
    pfstusprintf(&p);
    if (p.stusprintf != 0)
        return -1;
    return (int)strnlen(buf, size);
}

int SymPrintfReal(char* buf, RTS_UI32 size, const char* fmt, float value) {
#ifdef SYM_HAVE_UTIL
    if (&sprintf_s_f != nullptr)
        return sprintf_s_f(buf, (size_t)size, fmt, value);
#endif
    return StuPrintf(buf, size, fmt, &value, TYPE3_REAL);
}

int SymPrintfLReal(char* buf, RTS_UI32 size, const char* fmt, double value) {
#ifdef SYM_HAVE_UTIL
    if (&sprintf_s_fd != nullptr)
        return sprintf_s_fd(buf, (size_t)size, fmt, value);
#endif
    return StuPrintf(buf, size, fmt, &value, TYPE3_LREAL);
}

void* SymAlloc(RTS_UI32 size) {
    if (!pfSysMemAllocData)
        return nullptr;
    RTS_RESULT res = ERR_OK;
    return pfSysMemAllocData("CmpBrisa", size, &res);
}

void SymFree(void* p) {
    if (p && pfSysMemFreeData)
        pfSysMemFreeData("CmpBrisa", p);
}
