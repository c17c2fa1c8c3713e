// Internal helpers of the kWS transport.
#ifndef KWS_INTERNAL_H
#define KWS_INTERNAL_H

#include "kWS.h"

#define kWS_CMPID 0x10182042u
#define kWS_TAG "CmpBrisa"

// Own log (the component's own log handle; -1 while there is none).
void kws_log(RTS_UI32 logClass, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Own log with an error id.
void kws_log_id(RTS_UI32 logClass, RTS_RESULT errorId, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Runtime's main log.
void kws_log_rt(RTS_UI32 logClass, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool kws_can_log(void);

RTS_UI32 kws_now_ms(void);
void* kws_alloc(RTS_UI32 size, RTS_RESULT* pResult);
void kws_free(void* p);
// Resizes a block of kws_alloc (p null: a new one); null on failure, p then unchanged.
void* kws_realloc(void* p, RTS_UI32 size, RTS_RESULT* pResult);

// Socket object of a handle: interface and OS handle.
static inline ISysSocket2* kws_itf(RTS_HANDLE h) {
    return (h == 0 || h == RTS_INVALID_HANDLE) ? nullptr : (ISysSocket2*)h;
}
static inline RTS_HANDLE kws_os(RTS_HANDLE h) {
    ISysSocket2* itf = kws_itf(h);
    return itf ? itf->pObject->hOs : RTS_INVALID_HANDLE;
}
// Handle as printed by %08X.
static inline unsigned kws_hx(RTS_HANDLE h) { return (unsigned)(RTS_UINTPTR)h; }

// Index of the TLS context of the listener (-1 none).
extern RTS_HANDLE s_WSSContext;
extern RTS_I32 iConnection;
// The live context (its settings hold the local-client list).
extern kWS_CONTEXT* s_kwsContext;

// Sends the pong that is due: 0, or -1 when it could not be written.
int kws_send_pong(kWS_SOCKET* kws);
int kws_protocol_callback(kWS_SOCKET** ppkws, int reason, void* data, int len);
// Answers the upgrades whose OPC UA admission has ended (101, or the refusal).
void kws_service_pending_upgrades(kWS_CONTEXT* context);
#endif
