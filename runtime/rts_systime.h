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

// Wrap-safe arithmetic on readings of the millisecond clock: a difference is taken modulo 2^32, so
// every comparison stays right across the wrap (every 49.7 days). A stored time later than now (more
// than half the clock's range "ahead") counts as long elapsed.
// Milliseconds from `since` to `now`.
static inline RTS_UI32 MsElapsed(RTS_UI32 since, RTS_UI32 now) { return now - since; }
// True once at least `span` ms have passed from `since` to `now`, or `since` lies later than now.
static inline int MsPassed(RTS_UI32 since, RTS_UI32 now, RTS_UI32 span) {
    return MsElapsed(since, now) >= span || (RTS_I32)MsElapsed(since, now) < 0;
}
// True once `deadline` is reached (a deadline less than half the clock's range ahead is still to come).
static inline int MsReached(RTS_UI32 deadline, RTS_UI32 now) { return (RTS_I32)(now - deadline) >= 0; }

#endif
