// Registrations of a session ("reg"): the value tree of each registration, its change
// detection and JSON texts, and the release of registrations.
#ifndef CMPBRISA_REGTREE_H
#define CMPBRISA_REGTREE_H

#include "rts.h"

struct ParameterService;
struct SessionData;
struct kWS_SOCKET;
struct kWS_CONTEXT;

// Most registrations one session may hold.
#define REG_MAX_PER_SESSION 256
#define REG_PATH_SIZE 256

// What the text being built holds of a node: its value, the changed elements of an array, or the
// whole array (sent when the changed elements did not fit).
#define PENDING_CHANGED 1
#define PENDING_WHOLE 2

// One node of a registration's value tree.
struct ValueNode {
    const char* name;          // root: the registered path; member: its name (runtime's text)
    RTS_UI8 isParam;           // 1: ParameterServer parameter or namespace
    RTS_IEC_HANDLE hNode;      // IEC node or member handle
    ParameterService* service; // parameter nodes: the cached namespace
    RTS_IEC_HANDLE hTypeNode;  // 0 or -1: not yet described
    RTS_I32 paramIndex;        // parameter index; -1 whole namespace, -2 namespace with named parameters
    VarInfo varInfo;
    TypeDesc typeDesc;
    RTS_I32 typeClass;
    RTS_I32 elemTypeClass;
    RTS_UI32 size;
    RTS_UI32 elemSize;
    RTS_I16 nDims;
    TypeDescBound bounds[3];
    unsigned char oldInline[8];  // values of 8 bytes or fewer
    unsigned char curInline[8];
    unsigned char* oldBuf;       // STRING, WSTRING and arrays of no structures: bufSize bytes each
    unsigned char* curBuf;
    RTS_UI32 bufSize;
    unsigned char delta[8];      // in the node's class (arrays: the element class)
    ValueNode* parent;
    ValueNode* children;         // members, elements of an array of structures, parameters of a namespace
    RTS_UI32 nChildren;
    RTS_IEC_HANDLE* components;  // member handles of an IEC structure
    RTS_UI32 registered;
    RTS_UI32 subpathTarget;
    RTS_UI32 subpathBelow;
    RTS_UI32 emitted;
    RTS_UI32 pending;            // written into the text being built (PENDING_...); committed once it was sent
    RTS_UI32 refreshMin;
    RTS_UI32 refreshMax;
    RTS_UI32 lastSentMs;
};

struct SubPathEntry {
    char* name;       // relative to the main path; "" = the main path as a whole
    ValueNode* node;  // linked by the tree builder
};

struct RegEntry {
    char* path;  // main path as sent (JSON string text)
    SubPathEntry* subPaths;
    RTS_UI16 subPathCount;
    ValueNode root;
    RegEntry* next;
};

// Refresh and delta settings that the tree builder gives the nodes that subpaths name.
struct RegSettings {
    RTS_UI32 refreshMin;
    RTS_UI32 refreshMax;
    const char* deltaText;  // NUL-terminated; null: no "delta"
    int deltaError;         // set when the delta is out of range for a target's class
};

// ---- Tree builder
// 0, or 2 (no type information), 6 (no memory), 7 (class refused), 14 (no node), 24 (path too
// long), 30 (parameter array not readable) or the ParameterServer's result.
int Type3S2JS(RegEntry* entry, ValueNode* node, const char* relPath, RegSettings* settings, const char* owner);
void MarkAsRegistered(ValueNode* node);
void MarkAsUnregistered(ValueNode* node);
// The marks of an entry's tree as its subpath list makes them, after a refused request changed them.
void RestoreMarks(RegEntry* entry);
// Reads the delta text for a class into 8 bytes: 0, or 11 when it is out of the class's range (out is
// then left as it was).
int ParseDelta(const char* text, RTS_I32 cls, unsigned char out[8]);

// ---- Values
// Whether a scalar of class cls moved beyond delta (8 bytes in the class's form) from old to cur.
bool ValueChanged(RTS_I32 cls, const void* cur, const void* old, const void* delta);
// Length of the text written at out, 0 for nothing to send, -1 when it did not fit.
int Value3S2JS(RegEntry* entry, ValueNode* node, const char* prefix, RTS_UI16 prefixSize, int update,
               int newSubpathsOnly, int multi, int force, char* out, RTS_UI32 outSize, const char* owner);
// After the text was handed to the transport: the values it carried become the compared-against ones.
void CommitValues(ValueNode* node);
// The text was not sent: the values it carried stay unsent.
void DiscardValues(ValueNode* node);
// The pushes of one round (a non-zero number, new for each service cycle) share the reads of
// scalars that several sessions registered; outside a round every read goes to the runtime.
void BeginPushRound(RTS_UI32 round);
void EndPushRound();
// A line that may repeat at every push (a value too large for the push buffer fails again each
// time) is logged at most once a second; each log site keeps its own limit.
struct LogLimit {
    RTS_UI32 lastMs;
    bool logged;
};
bool LogLimitDue(LogLimit* limit);
// No text could carry the values: the ones just read become the compared-against ones, so that
// only later changes are pushed.
void SettleValues(ValueNode* node);

// ---- Release
// Frees the tree below the root (buffers, member lists); the root itself stays.
void FreeValueTree(ValueNode* root);
// Unlinks and frees an entry; moves the session's push cursor off it.
void RemoveRegEntry(SessionData* session, RegEntry* entry);
// Silent removal of the session's entry of that path: 0, or 19 when none matches.
int UnregisterSymbolSilent(SessionData* session, const char* path);
int CountRegEntries(const SessionData* session);

#endif
