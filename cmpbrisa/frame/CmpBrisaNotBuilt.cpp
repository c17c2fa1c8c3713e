// IEC library functions of services that are not offered yet.
#include "CmpBrisaNotBuilt.h"

#include "Brisa.h"

// Message lists are not offered yet: a change report is accepted and dropped, which is
// what happens to a report for a list that no client has asked for.
extern "C" void fc_msgonchange(fc_msgonchange_struct* p) {
    if (p != nullptr) p->result = ERR_OK;
}

// Callables are not offered yet: registrations and calls answer "not supported".
extern "C" void fc_registerrp(fc_registerrp_struct* p) {
    if (p != nullptr) p->result = ERR_NOT_SUPPORTED;
}

extern "C" void registerrpfun(fc_registerrp_struct* p) {
    if (p != nullptr) p->result = ERR_NOT_SUPPORTED;
}

extern "C" void call(call_struct* p) {
    if (p != nullptr) p->result = ERR_NOT_SUPPORTED;
}

// Message lists are not offered yet: no list is ever pending for a session.
int PushMessageList(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, char* out, int outSize) {
    (void)context;
    (void)kws;
    (void)session;
    (void)out;
    (void)outSize;
    return 0;
}
