// Shared internals of the write side: number texts, logging and heap images.
#ifndef CMPBRISA_SYMBOLWRITE_LOCAL_H
#define CMPBRISA_SYMBOLWRITE_LOCAL_H

#include "SymbolWrite.h"
#include "SymbolsLocal.h"

#define SET_MAX_TEXT (JSMN_MAX_TEXT + 1)

// Base-10 integer of the whole text (leading blanks and a sign allowed) within the signed
// 32-bit range, on every platform.
bool ParseInt32Text(const char* s, long long* v);
// Number of the whole text (strtod_p) without a range error; not-a-number is refused.
bool ParseNumberText(const char* s, double* v);
// DINT extremes are accepted only in their canonical spelling.
bool DintCanonical(const char* s, long long v, long long lo, long long hi);

// Heap block with the component's tag, zeroed; traced with the given call site text.
void* WriteAlloc(RTS_UI32 size, const char* trace);
void WriteFree(void* p, const char* trace);

#endif
