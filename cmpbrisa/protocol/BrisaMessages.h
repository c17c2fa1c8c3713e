// Message lists of the PLC program ("regmsg", "unregmsg", "updmsg") and the callables
// ("call", fc_registerrp, registerrpfun, IEC call).
#ifndef BRISA_MESSAGES_H
#define BRISA_MESSAGES_H

#include "Brisa.h"

#define BRISA_MSG_SLOTS 10

// One message list: kind -1 marks a free slot. fields is the PLC program's array until the
// record buffer is allocated, then the copy at the start of the owned data block.
struct MsgKindEntry {
    RTS_I16 kind;
    RTS_UI16 numFields;
    const MsgFieldDesc* fields;
    RTS_I32 capacity;
    RTS_UI8* data;      // owned block: field copy, then capacity records
    RTS_UI8* records;   // inside data
    RTS_UI32 recordSize;
    RTS_UI8 changed;    // written by PLC tasks
};

extern MsgKindEntry gArrayofMessages[BRISA_MSG_SLOTS];
extern RTS_UI8 gbMsgOnChanged;

// Slot of a kind (0..9), else 0xFFFF; kind 0xFFFF never names a list.
RTS_UI16 GetIndexOfMsgKind(RTS_UI16 kind);

int RegisterMessages(BRISA_HANDLER_ARGS);
int UnRegisterMessages(BRISA_HANDLER_ARGS);

// Service cycle: passes reported changes on to the subscribed sessions (under hSemRequest).
void MessageListFanOut(kWS_CONTEXT* context);
// Application change and stop: every slot free, its block freed with the given trace line.
void ResetMessageLists(const char* freeTrace);
// A session's subscriptions all free (open, logout, login as another user).
void DropMessageSubscriptions(SessionData* session);
// The message pass of the writable callback: at most one pending "updmsg" for a "PeltoWS"
// session. 1: a push went out; 0: nothing pending (pushPhase is then 0); -1: the push was not
// taken whole.
int MessagePushPass(kWS_SOCKET* kws, SessionData* session);
// The same pass writing into out (the push buffer of the writable callback, from offset 18).
int PushMessageList(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, char* out, int outSize);

// A STRING of the PLC program (at most max bytes) in UTF-8, escaped inside a JSON string.
void AppendPlcText(ReplyBuilder& b, const char* s, size_t max);

// ---- Callables
int Call(BRISA_HANDLER_ARGS);
// Application change: every callable loses its code and instance until registered again.
void ClearCallables();
// For "getinfo": 0 no callable of the name; 1 registered without an Info callable that has code;
// 2 with one (*room: its numValues).
int FindInfoCallable(const char* name, RTS_UI16* room);
// Runs the Info callable of name with its own instance; true when it allowed (result 0). *count:
// the pairs it wrote into values, at most room.
bool RunInfoCallable(const char* name, const char* user, RTS_UI8 isLocal, RpcNameValue* values, RTS_UI16 room,
                     RTS_UI16* count);
// `"name":value` of a pair the PLC program wrote (name escaped; value as JSON text, or as a string).
void AppendCallableValue(ReplyBuilder& b, const RpcNameValue& v);

extern "C" {
void fc_msgonchange(fc_msgonchange_struct* p);
void fc_registerrp(fc_registerrp_struct* p);
void registerrpfun(fc_registerrp_struct* p);
void call(call_struct* p);
}

#endif
