// Millisecond clock.
#ifndef RTS_SYSTIME_H
#define RTS_SYSTIME_H

#include "rts_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Milliseconds, monotonic, wrapping at 2^32.
RTS_UI32 SysTimeGetMs(void);

#ifdef __cplusplus
}
#endif

#endif
