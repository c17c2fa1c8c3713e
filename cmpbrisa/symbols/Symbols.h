// IEC symbol read side: float checks, type classes, value to JSON, paths and the data-point cache.
#ifndef CMPBRISA_SYMBOLS_H
#define CMPBRISA_SYMBOLS_H

#include "PlcText.h"
#include "rts.h"

// Interface handle of the IEC variable access (-1 or 0: none).
extern RTS_HANDLE s_hInterface;

// ---- Float validity
int IsNan(double d);
int IsValidFloat(float f);
int IsValidDouble(double d);

// ---- Type classes
const char* GetNodeType3AsText(RTS_UI32 typeClass);
RTS_I32 MyIecVarAccGetTypeClass3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo,
                                 RTS_RESULT* pResult);
// The class a node of type hType holds: for class 28 (a user-declared type) the class of what was
// declared, as its type description says (28 again for a structure, and when it cannot be read).
RTS_I32 ResolvedTypeClass(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, RTS_I32 cls);

// ---- Value to JSON
// Writes the JSON text of the value described by pDesc at out. size bounds STRING and WSTRING
// texts (bytes of the value). Returns the characters written, 0 (failure or class without a
// text) or -1 (out too small). *pNr: 0, 2, 25, 30 or a nested failure's number.
int Convert3SToJSON(const void* pValue, RTS_UI32 size, TypeDesc* pDesc, char* out, RTS_UI32 outSize, int* pNr,
                    RTS_RESULT* pResult);

// Escapes the len characters at p in place for a JSON string: backslash before '"' and '\\',
// control characters as \u00XX. cap is the room from p on. Returns the new length, -1 when it
// does not fit (the text is then left unchanged).
int EscapeJsonInPlace(char* p, int len, int cap);

// out holds '"' and len raw characters behind it: escapes them, closes the quote and terminates,
// within room bytes. Returns the length of the quoted text, -1 when it does not fit.
int CloseJsonQuote(char* out, int room, int len);

// The STRING s (up to its terminator, at most size bytes) as a JSON string (quoted, UTF-8, escaped) at
// out, within room bytes. Its length; PLC_TEXT_NO_ROOM (-1) when it does not fit, PLC_TEXT_NO_CONVERTER
// (-2) when the runtime cannot convert it.
int PlcStringJson(const void* s, RTS_UI32 size, char* out, RTS_UI32 room);

// The characters of a WSTRING image. Images lie where the runtime's layout, the heap or an alignas
// buffer puts them: aligned for RTS_WCHAR.
inline RTS_WCHAR* WideChars(void* image) { return static_cast<RTS_WCHAR*>(image); }
inline const RTS_WCHAR* WideChars(const void* image) { return static_cast<const RTS_WCHAR*>(image); }

// ---- Paths
#define DP_NAME_SIZE 256
#define DP_CACHE_SLOTS 1000

// Extra results of the path expansion.
#define ERR_EVALPATH_DOLLAR 49            // a '$' without its partner
#define ERR_EVALPATH_NO_READ_RIGHT 0x8310
#define ERR_EVALPATH_NO_TYPE 0x8311
#define ERR_EVALPATH_NO_TEXT 0x8312       // referenced variable of a class without a text
#define ERR_EVALPATH_TOO_LONG 0x8313      // expansion does not fit the 256-byte name
#define ERR_EVALPATH_RECURSIVE 0x8314     // a reference that leads back to itself

extern char sArrayOfDPNames[DP_CACHE_SLOTS + 1][DP_NAME_SIZE];
extern VarInfo sArrayOfDPInfos[DP_CACHE_SLOTS + 1];
extern RTS_IEC_HANDLE sArrayOfFPHandles[DP_CACHE_SLOTS + 1];

// Slot DP_CACHE_SLOTS is a scratch slot for names too long to be cached.
int EvalPath(const char* src, char* dst, int dstSize);
int GetDPNodeIndex(const char* name, RTS_I32* pSlot);
// Application change and stop: every handle -1, every name cleared.
void ResetDataPointCache(void);

// Split of a path text at its first ':'.
struct PathSplit {
    bool isIec;            // IEC symbol (no prefix, empty, D or DP in any case)
    const char* prefix;    // namespace of a parameter path (not terminated, prefixLen chars)
    int prefixLen;
    const char* name;      // IEC name or parameter name (nameLen chars; 0 = whole namespace)
    int nameLen;
};
void SplitPath(const char* text, int len, PathSplit* pSplit);

#endif
