// The runtime's user and password check.
#ifndef RTS_SYSPARAMETERSETTINGS_H
#define RTS_SYSPARAMETERSETTINGS_H

#include "rts_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 accepts the user's password, non-zero refuses.
RTS_RESULT SysParameterSettings_VerifyPassword(const char* pszUser, const char* pszPassword);

#ifdef __cplusplus
}
#endif

#endif
