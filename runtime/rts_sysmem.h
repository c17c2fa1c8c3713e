// Runtime heap with per-tag accounting.
#ifndef RTS_SYSMEM_H
#define RTS_SYSMEM_H

#include "rts_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Contents are not zeroed. NULL and *pResult = ERR_NOMEMORY on failure.
void* SysMemAllocData(const char* pszComponentName, RTS_UI32 size, RTS_RESULT* pResult);
// NULL pMemory acts as alloc; on failure NULL is returned and the old block stays valid.
void* SysMemReallocData(const char* pszComponentName, void* pMemory, RTS_UI32 size, RTS_RESULT* pResult);
RTS_RESULT SysMemFreeData(const char* pszComponentName, void* pMemory);

#ifdef __cplusplus
}
#endif

#endif
