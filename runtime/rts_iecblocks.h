// Parameter blocks exchanged between the component, the runtime and the PLC program
// (IEC convention: inputs in order with natural alignment, result word last).
#ifndef RTS_IECBLOCKS_H
#define RTS_IECBLOCKS_H

#include "rts_types.h"
#include "rts_parameterserver.h"

#ifdef __cplusplus
extern "C" {
#endif

// Descriptor of a PLC function: instance 0 for a plain function, else the FB instance.
// In a "_CBS" variable pfCode is the address of a cell holding the code address.
typedef struct TCallback {
    RTS_UINTPTR dwInstance;
    RTS_UINTPTR pfCode;
} TCallback;

// Instance value of a native callable (called directly, not through the runtime).
#define RPC_INSTANCE_NATIVE (~(RTS_UINTPTR)0)

// Callback kinds of fc_registercallback.
#define CALLBACK_KIND_LOGIN 0
#define CALLBACK_KIND_SET 1
#define CALLBACK_KIND_MSG_GETTYPE 2
#define CALLBACK_KIND_MSG_GETALL 3
#define CALLBACK_KIND_SET_NOTIFY 4

// ---- Blocks the server hands to PLC code (a leading instance word when the instance is not 0).

typedef struct LoginCredentials {
    char name[81];
    char password[81];
} LoginCredentials;

typedef struct LoginCallParams {
    LoginCredentials* pCredentials;
    RTS_I32 result;
} LoginCallParams;

typedef struct MsgFieldDesc {
    char name[81];
    RTS_I16 typeClass;
    RTS_I32 size;
} MsgFieldDesc;

typedef struct MsgGetTypeParams {
    RTS_I16 kind;
    MsgFieldDesc** ppFields;  // the callee stores the address of its field array here
    RTS_UI16* pNumFields;
    RTS_I32* pCapacity;
    RTS_I32 result;
} MsgGetTypeParams;

typedef struct MsgGetAllParams {
    RTS_I16 kind;
    void* pData;       // capacity x record size bytes
    RTS_I32* pCount;   // capacity in, records out
    RTS_I32 result;
} MsgGetAllParams;

typedef struct SetValidateParams {
    char path[256];
    char user[81];
    RTS_UI8 local;
} SetValidateParams;

typedef struct SetValidateCallParams {
    SetValidateParams* pParams;
    RTS_UI32 result;
} SetValidateCallParams;

typedef struct SetCallbackParams {
    char path[256];
    void* value;
    RTS_UI32 size;    // in: symbol size; out: bytes written
    RTS_UI32 result;  // 0 = success
} SetCallbackParams;

typedef struct SetNotifyParams {
    char path[256];
    char user[81];
    char client[81];
    char oldValue[81];
    char newValue[81];
    RTS_UI32 result;
} SetNotifyParams;

typedef struct RpcCallParams {
    char user[81];
    RTS_UI8 isLocal;
    RTS_UI16 numParams;
    RpcNameValue* params;  // NULL when numParams is 0
    RpcNameValue* values;  // NULL when none
    RTS_UI16* numValues;   // entries of values on entry, entries filled on return
    RTS_I32 result;
} RpcCallParams;

// ---- Blocks of the IEC library functions the component exports to the PLC program.

typedef struct fc_getparameter_struct {
    RTS_I16 id;
    RTS_I32* pValue;
    RTS_UI8 bFromSettings;
    RTS_UI32 result;
} fc_getparameter_struct;

typedef struct fc_setparameter_struct {
    RTS_I16 id;
    RTS_I32 value;
    RTS_UI32 result;
} fc_setparameter_struct;

typedef struct fc_getstate_struct {
    void* pBuffer;
    RTS_UI32 size;
    RTS_UI32 result;
} fc_getstate_struct;

#define CLIENT_STATE_ROWS 30
typedef struct ClientStateRow {
    char addr[20];
    RTS_UI32 refresh;
} ClientStateRow;
typedef struct ClientState {
    RTS_UI32 count;
    ClientStateRow rows[CLIENT_STATE_ROWS];
} ClientState;
typedef struct ClientStateRowEx {
    char addr[20];
    RTS_UI32 refresh;
    char url[256];
} ClientStateRowEx;
typedef struct ClientStateEx {
    RTS_UI32 count;
    ClientStateRowEx rows[CLIENT_STATE_ROWS];
} ClientStateEx;

typedef struct fc_msgonchange_struct {
    RTS_I16 kind;
    RTS_UI32 result;
} fc_msgonchange_struct;

typedef struct fc_registercallback_struct {
    RTS_I16 kind;
    RTS_UINTPTR instance;
    RTS_UINTPTR* pCodeCell;  // address of a cell holding the code address
    RTS_UI32 result;
} fc_registercallback_struct;

typedef struct fc_setlasterror_struct {
    RTS_I32 code;
    RTS_UI32 result;
} fc_setlasterror_struct;

typedef struct fc_setlasterrorstring_struct {
    char text[81];
    RTS_UI32 result;
} fc_setlasterrorstring_struct;

typedef struct fc_localclient_struct {
    char address[81];
    RTS_UI32 result;
} fc_localclient_struct;

typedef struct fc_removealllocalclients_struct {
    RTS_UI32 result;
} fc_removealllocalclients_struct;

typedef struct fc_getalllocalclients_struct {
    RTS_UI8 source;  // 1 configured, 0 active
    char* pBuffer;   // strings of equal size
    RTS_UI32* pElemSize;
    RTS_UI32* pCount;
    RTS_UI32 result;
} fc_getalllocalclients_struct;

typedef struct fc_registerrp_struct {
    char name[81];
    RTS_UI16 numValues;
    RTS_UINTPTR instance;    // 0, RPC_INSTANCE_NATIVE or an FB instance
    RTS_UINTPTR* pCodeCell;  // address of a cell holding the code address
    RTS_UI32 result;
} fc_registerrp_struct;

typedef struct call_struct {
    char name[81];
    RTS_UI16 numParams;
    RpcNameValue* params;
    RTS_UI16* numValues;
    RpcNameValue* values;
    RTS_UI32 result;
} call_struct;

#ifdef __cplusplus
}

// A block with the leading instance word of an FB method.
template <typename T>
struct IecInstanceBlock {
    RTS_UINTPTR instance;
    T params;
};
#endif

#endif
