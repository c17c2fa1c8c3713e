// Utilities: UUIDs, IEC text conversions, string helpers and stusprintf. All locale-free.
#ifndef RTS_SYSUTIL_H
#define RTS_SYSUTIL_H

#include "rts_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes a NUL-terminated UUID text; its first 16 characters differ between calls.
RTS_RESULT SysUtilCreateUUID(char* pszUUID, RTS_UI32* pSize);

// IEC STRING (Latin-1) to UTF-8. *pCount: bytes written including the terminator, 0 on failure;
// ERR_BUFFERSIZE when the destination is too small.
RTS_RESULT SysUtilConvStringToUTF83(const char* pszSrc, RTS_I16 srcLen, char* pszDest, RTS_I16 destSize,
                                    RTS_I16* pCount);
// UTF-8 to IEC STRING; pszDest NULL: *pCount = bytes needed including the terminator.
// Characters outside Latin-1 and invalid sequences become '?'.
RTS_RESULT SysUtilConvUTF8ToString4(const char* pszSrc, RTS_I16 srcLen, char* pszDest, RTS_I16 destSize,
                                    RTS_I16* pCount);
// UTF-8 to WSTRING. destChars counts wide characters including the terminator.
// *pCount: bytes of the whole converted text without terminator (also when cut); 0 nothing convertible.
RTS_RESULT SysUtilConvUTF8ToWString(const char* pszSrc, RTS_I16 srcLen, RTS_WCHAR* pwszDest, RTS_I16 destChars,
                                    RTS_I16* pCount);
// WSTRING to UTF-8. *pCount: bytes written without terminator; ERR_BUFFERSIZE and 0 when it does not fit.
RTS_RESULT SysUtilConvWStringToUTF8(const RTS_WCHAR* pwszSrc, RTS_I16 srcChars, char* pszDest, RTS_I16 destSize,
                                    RTS_I16* pCount);

RTS_UI32 CMUtlStrLen(const char* psz);
// Bounded and always terminated; ERR_BUFFERSIZE when cut, ERR_PARAMETER for NULL.
RTS_RESULT CMUtlSafeStrCpy(char* pszDest, RTS_UI32 destSize, const char* pszSrc);
RTS_RESULT CMUtlSafeStrNCpy(char* pszDest, RTS_UI32 destSize, const char* pszSrc, RTS_UI32 n);
RTS_RESULT CMUtlSafeStrCat(char* pszDest, RTS_UI32 destSize, const char* pszSrc);
RTS_I32 CMUtlStrICmp(const char* psz1, const char* psz2);
RTS_I32 CMUtlStrNICmp(const char* psz1, const char* psz2, RTS_UI32 n);
const char* CMUtlStrIStr(const char* pszHaystack, const char* pszNeedle);
RTS_UI32 CMUtlwstrlen(const RTS_WCHAR* pwsz);
RTS_RESULT CMUtlwstrcpy(RTS_WCHAR* pwszDest, RTS_UI32 destChars, const RTS_WCHAR* pwszSrc);
RTS_I32 CMUtlwstrcmp(const RTS_WCHAR* pwsz1, const RTS_WCHAR* pwsz2);
RTS_I32 CMUtlwstrncmp(const RTS_WCHAR* pwsz1, const RTS_WCHAR* pwsz2, RTS_UI32 n);

// Parameter block of the IEC library function stusprintf (one value, printf format, "C" locale).
typedef struct stusprintf_struct {
    const char* pszFormat;
    void* pValue;
    RTS_UI32 typeClass;  // TYPE3_REAL (float*) or TYPE3_LREAL (double*)
    char* pszOut;
    RTS_UI32 outSize;    // including the terminator
    RTS_UI16 stusprintf; // result: 0 ok, 15 did not fit, 2 bad format or class
} stusprintf_struct;

void stusprintf(stusprintf_struct* p);

#ifdef __cplusplus
}
#endif

#endif
