// All runtime interfaces.
#ifndef RTS_H
#define RTS_H
#include "rts_types.h"
#include "rts_cm.h"
#include "rts_log.h"
#include "rts_settings.h"
#include "rts_sysmem.h"
#include "rts_mempool.h"
#include "rts_systask.h"
#include "rts_syssem.h"
#include "rts_sysevent.h"
#include "rts_systime.h"
#include "rts_events.h"
#include "rts_syssock.h"
#include "rts_tls.h"
#include "rts_iecvaracc.h"
#include "rts_syscpu.h"
#include "rts_sysutil.h"
#include "rts_webserver.h"
#include "rts_parameterserver.h"
#include "rts_sysparametersettings.h"
#include "rts_iecblocks.h"
#endif
