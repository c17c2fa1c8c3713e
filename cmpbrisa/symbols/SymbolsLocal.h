// Shared internals of the symbol read side: logging and the number helpers.
#ifndef CMPBRISA_SYMBOLS_LOCAL_H
#define CMPBRISA_SYMBOLS_LOCAL_H

#include <cstdarg>

#include "CmpBrisa.h"
#include "CmpBrisaImports.h"
#include "Symbols.h"
#include "linux-util.h"

extern RTS_HANDLE s_hLog;

#define SYM_LOG(cls, ...)                                                       \
    do {                                                                        \
        if (pfLogAdd)                                                           \
            pfLogAdd(s_hLog, CMPID_CmpBrisa, (cls), 0, 0, __VA_ARGS__);         \
    } while (0)

// Bounded formatting: length written, -1 when it did not fit (text cut and terminated).
#define SymPrintf sprintf_s
// REAL and LREAL through the runtime's stusprintf.
int SymPrintfReal(char* buf, RTS_UI32 size, const char* fmt, float value);
int SymPrintfLReal(char* buf, RTS_UI32 size, const char* fmt, double value);

// The range of a REAL or LREAL parameter from the ParameterServer's bound words, read signed (a
// REAL's as the nearest single-precision value): what "set" enforces and "getinfo" answers. False
// when both words are 0: the parameter has no range of its own.
bool ParamFloatRange(bool real, RTS_I32 min, RTS_I32 max, double* lo, double* hi);
// A bound of that range as text ("getinfo" and the refusal of "set"): the shortest "%g" text (up to 9
// digits for a REAL, 17 for an LREAL) that reads back as the same value of the type, the whole number
// when formatting fails.
void ParamFloatBound(char* out, RTS_UI32 size, bool real, double v);

// The read right of an IEC node ("get", "reg" and the values of a path's $name$ parts); *res the
// runtime's result.
bool SymCanRead(RTS_IEC_HANDLE hNode, RTS_RESULT* res);

// Heap with the component's tag.
void* SymAlloc(RTS_UI32 size);
void SymFree(void* p);

#endif
