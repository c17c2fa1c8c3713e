// Functions of the OPC UA client component, bound by name by its callers.
// Library objects (client, variant, data value, node id) travel as opaque pointers.
#ifndef KUA_H
#define KUA_H

#include "rts_types.h"

#define KUA_BAD_SESSIONIDINVALID 0x80250000u
#define KUA_BAD_CONNECTIONCLOSED 0x80AE0000u

#ifdef __cplusplus
extern "C" {
#endif

// Client handle: address of the library's client object; 0 and -1 mean none.
typedef RTS_INTPTR KUA_HANDLE;

// Value data handed out by kUA_GetValue and kUA_GetValueAndTypeFromHandle: the scalar, or the
// first element of an array; NULL for an array without elements. A type index of
// UA_TYPES_COUNT or more names a type outside UA_TYPES.

typedef void (*KUA_CLIENTSTATE_CALLBACK)(void* client, RTS_I32 state);
typedef void (*KUA_INACTIVITY_CALLBACK)(void* client);
typedef void (*KUA_SUBSCRIPTION_STATUS_CALLBACK)(void* client, RTS_UI32 subId, void* subContext,
                                                 void* notification);
typedef void (*KUA_SUBSCRIPTION_DELETED_CALLBACK)(void* client, RTS_UI32 subId, void* subContext);
typedef void (*KUA_DATACHANGE_CALLBACK)(void* client, RTS_UI32 subId, void* subContext, RTS_UI32 monId,
                                        void* monContext, void* dataValue);
typedef void (*KUA_ITEM_DELETED_CALLBACK)(void* client, RTS_UI32 subId, void* subContext, RTS_UI32 monId,
                                          void* monContext);
typedef int (*KUA_BROWSE_CALLBACK)(void* context, const char* name, RTS_UI16 nameLen, const void* nodeId,
                                   int nodeClass, const char* typeName, RTS_UI16 typeNameLen, int isProperty);

KUA_HANDLE kUA_Connect(const char* url, const char* user, const char* password,
                       KUA_CLIENTSTATE_CALLBACK stateCallback, KUA_INACTIVITY_CALLBACK inactivityCallback);
RTS_RESULT kUA_Disconnect(KUA_HANDLE hClient);
RTS_UI32 kUA_GetValue(KUA_HANDLE hClient, const char* nodePath, void** ppVariant, RTS_UI16* pTypeIndex,
                      RTS_UI8* pUserAccessLevel, void** ppData);
RTS_RESULT kUA_ClearValue(void* pVariant);
RTS_RESULT kUA_GetValueAndTypeFromHandle(void* dataValue, void** ppData, RTS_UI16* pTypeIndex);
RTS_RESULT kUA_SetValue(KUA_HANDLE hClient, const char* nodePath, RTS_UI16 typeIndex, const void* pValue);
RTS_RESULT kUA_CreateSubscription(KUA_HANDLE hClient, double* pPublishingInterval, RTS_UI32* pLifetimeCount,
                                  RTS_UI32* pMaxKeepAliveCount, RTS_UI32 maxNotificationsPerPublish,
                                  RTS_UI8 publishingEnabled, RTS_UI8 priority, void* subContext,
                                  KUA_SUBSCRIPTION_STATUS_CALLBACK statusCallback,
                                  KUA_SUBSCRIPTION_DELETED_CALLBACK deletedCallback, RTS_UI32* pSubId);
RTS_RESULT kUA_RegValue(KUA_HANDLE hClient, RTS_UI32 subId, const char* nodePath, RTS_UI32 samplingIntervalMs,
                        void* monContext, KUA_DATACHANGE_CALLBACK dataChangeCallback,
                        KUA_ITEM_DELETED_CALLBACK deletedCallback, RTS_UI32* pMonId);
RTS_RESULT kUA_RegValueChange(KUA_HANDLE hClient, RTS_UI32 subId, RTS_UI32 monId, RTS_UI32 samplingIntervalMs);
RTS_RESULT kUA_UnregValue(KUA_HANDLE hClient, RTS_UI32 subId, RTS_UI32 monId);
// Deletes the subscription with its monitored items in one request (their deleted callbacks run
// inside): 0; 1 failed (the library keeps it); 2 no client.
RTS_RESULT kUA_DeleteSubscription(KUA_HANDLE hClient, RTS_UI32 subId);
RTS_UI32 kUA_Client_run_iterate(KUA_HANDLE hClient, RTS_UI16 timeoutMs);
RTS_RESULT kUA_Browse(KUA_HANDLE hClient, const char* nodePath, KUA_BROWSE_CALLBACK callback, void* context);
RTS_RESULT kUA_Log(RTS_HANDLE hLog);

#ifdef __cplusplus
}
#endif

#endif
