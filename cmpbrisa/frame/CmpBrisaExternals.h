// Functions and data of the other parts of the component that the frame calls.
// Declared weak while those parts are still being built: every use tests the address first.
#ifndef CMPBRISA_EXTERNALS_H
#define CMPBRISA_EXTERNALS_H

#include "rts.h"
#include "kWS.h"
#include "Symbols.h"

// Transport.
#pragma weak protocols
#pragma weak kWS_context_create
#pragma weak kWS_context_destroy
#pragma weak kWS_service
#pragma weak kWS_callback_on_writable_all_protocol
#pragma weak kWS_fromHandle
#pragma weak kWS_close_and_free_session

// Transport socket close, for a hand-over that cannot be served.
#pragma weak SocketClose

// Symbol read side: the data-point cache and the ParameterServer service cache, whose
// records (pool s_hListOfServicesPool) own their parameter array and value buffers.
void ReleaseParameterService(void* pService) __attribute__((weak));
#pragma weak ResetDataPointCache
extern RTS_HANDLE s_hInterface __attribute__((weak));

// Request layer: registrations of a session, PLC callback slots, the hand-over and the
// IEC library functions of the callback slots and the last error.
int UnregisterAllSymbols(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* sessionData, int bSilent)
    __attribute__((weak));
void ClearCallbackSlots(void) __attribute__((weak));
int KorvelWSUpgradeHandle(RTS_HANDLE hSocket, const char* pszRequest, RTS_I32 len, const char* pszPeer)
    __attribute__((weak));
int PeltoWSUpgradeHandle(RTS_HANDLE hSocket, const char* pszRequest, RTS_I32 len, const char* pszPeer)
    __attribute__((weak));

extern "C" {
void fc_registercallback(fc_registercallback_struct* p) __attribute__((weak));
void registercallbackfun(fc_registercallback_struct* p) __attribute__((weak));
void fc_setlasterror(fc_setlasterror_struct* p) __attribute__((weak));
void fc_setlasterrorstring(fc_setlasterrorstring_struct* p) __attribute__((weak));
void setlasterrorfun(fc_setlasterror_struct* p) __attribute__((weak));
}

// OPC UA bridge (not built yet): the monitored items of a "kWSOPCUA" session.
int UnregisterAllItems(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* sessionData, int bSilent)
    __attribute__((weak));

// Message lists (not built yet): clean-up and change fan-out of the service cycle.
void MsgListsClear(const char* pszTrace) __attribute__((weak));
void MsgListsFanOut(kWS_CONTEXT* context) __attribute__((weak));

#endif
