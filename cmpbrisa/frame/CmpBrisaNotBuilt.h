// IEC library functions whose services the server does not offer yet, and stand-ins for
// functions of other parts that are not linked: each writes a result that says so.
#ifndef CMPBRISA_NOTBUILT_H
#define CMPBRISA_NOTBUILT_H

#include "rts.h"

extern "C" {
void fc_msgonchange(fc_msgonchange_struct* p);
void fc_registerrp(fc_registerrp_struct* p);
void registerrpfun(fc_registerrp_struct* p);
void call(call_struct* p);
}

void NotAvailable_registercallback(fc_registercallback_struct* p);
void NotAvailable_setlasterror(fc_setlasterror_struct* p);
void NotAvailable_setlasterrorstring(fc_setlasterrorstring_struct* p);

#endif
