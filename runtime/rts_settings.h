// Runtime settings (INI file: [Section] Key=Value). Sections and keys are case-insensitive.
#ifndef RTS_SETTINGS_H
#define RTS_SETTINGS_H

#include "rts_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Absent key: *piValue := iDefault and a non-zero result (16). Values are decimal or 0x-hex.
RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_UI32 bCached);
// *piLen: in = capacity without the terminator, out = length. pszValue may be NULL (existence probe).
// Absent key: the default is copied and the result is non-zero (16) all the same.
RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piLen,
                               const char* pszDefault, RTS_UI32 bCached);
RTS_RESULT SettgSetIntValue(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_UI32 iBase);
RTS_RESULT SettgSetStringValue(const char* pszSection, const char* pszKey, const char* pszValue, RTS_UI32 iLen);
// 0 removed, 16 absent.
RTS_RESULT SettgRemoveKey(const char* pszSection, const char* pszKey);

#ifdef __cplusplus
}
#endif

#endif
