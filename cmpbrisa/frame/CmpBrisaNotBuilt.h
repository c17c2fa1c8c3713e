// IEC library functions whose services are not built: message lists (fc_msgonchange) and
// callables (fc_registerrp, registerrpfun, call).
#ifndef CMPBRISA_NOTBUILT_H
#define CMPBRISA_NOTBUILT_H

#include "rts.h"

extern "C" {
void fc_msgonchange(fc_msgonchange_struct* p);
void fc_registerrp(fc_registerrp_struct* p);
void registerrpfun(fc_registerrp_struct* p);
void call(call_struct* p);
}

#endif
