// Logging, formatting and heap helpers of the symbol read side.
#include <cstdio>
#include <cstring>

#include "SymbolsLocal.h"

int SymPrintfReal(char* buf, RTS_UI32 size, const char* fmt, float value) {
    return sprintf_s_f(buf, (size_t)size, fmt, value);
}

int SymPrintfLReal(char* buf, RTS_UI32 size, const char* fmt, double value) {
    return sprintf_s_fd(buf, (size_t)size, fmt, value);
}

bool ParamFloatRange(bool real, RTS_I32 min, RTS_I32 max, double* lo, double* hi) {
    *lo = real ? (double)(float)min : (double)min;
    *hi = real ? (double)(float)max : (double)max;
    return min != 0 || max != 0;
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

bool SymCanRead(RTS_IEC_HANDLE hNode, RTS_RESULT* res) {
    *res = ERR_OK;
    RTS_UI16 rights = pfIecVarAccGetAccessRights(s_hInterface, hNode, res);
    return *res == ERR_OK && (rights & IECVARACC_RIGHT_READ) != 0;
}
