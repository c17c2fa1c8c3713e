// Logging, formatting and heap helpers of the symbol read side.
#include <cstdio>
#include <cstring>

#include "SymbolsLocal.h"

// Wraps the runtime's formatting, heap and access-right calls, and turns the integer bound words
// of a REAL or LREAL parameter into a range and its text. The two print helpers supply the
// candidate texts from which ParamFloatBound picks the shortest exact one. The heap wrappers check
// their imported function pointer first, so without an allocator SymAlloc yields null and SymFree
// does nothing.
int SymPrintfReal(char* buf, RTS_UI32 size, const char* fmt, float value) {
    return sprintf_s_f(buf, (size_t)size, fmt, value);
}

int SymPrintfLReal(char* buf, RTS_UI32 size, const char* fmt, double value) {
    return sprintf_s_fd(buf, (size_t)size, fmt, value);
}

// The detour through float makes the range match what a REAL can hold: a bound word of 16777217
// becomes 16777216.0 for a REAL and stays exact for an LREAL.
bool ParamFloatRange(bool real, RTS_I32 min, RTS_I32 max, double* lo, double* hi) {
    *lo = real ? (double)(float)min : (double)min;
    *hi = real ? (double)(float)max : (double)max;
    return min != 0 || max != 0;
}

void ParamFloatBound(char* out, RTS_UI32 size, bool real, double v) {
    const int digits = real ? 9 : 17;
    char text[40];
    int best = -1;
    // All precisions are tried because the first exact text need not be the shortest: 100 reads
    // back from "1e+02" at one digit, but three digits give "100".
    for (int d = 1; d <= digits; d++) {
        char fmt[8];
        sprintf_s(fmt, sizeof(fmt), "%%.%dg", d);
        int n = real ? SymPrintfReal(text, sizeof(text), fmt, (float)v) : SymPrintfLReal(text, sizeof(text), fmt, v);
        // Only a strictly shorter text may replace the one in out, so on equal length the lower
        // precision stays.
        if (n <= 0 || (best >= 0 && n >= best))
            continue;
        double back = strtod_p(text, nullptr);
        if ((real ? (float)back == (float)v : back == v) && SymPrintf(out, size, "%s", text) >= 0)
            best = n;
    }
    if (best < 0)
        SymPrintf(out, size, "%lld", (long long)v);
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

// A false return with *res still ERR_OK means the runtime answered but the read right is not set;
// otherwise *res holds its failure.
bool SymCanRead(RTS_IEC_HANDLE hNode, RTS_RESULT* res) {
    *res = ERR_OK;
    RTS_UI16 rights = pfIecVarAccGetAccessRights(s_hInterface, hNode, res);
    return *res == ERR_OK && (rights & IECVARACC_RIGHT_READ) != 0;
}
