// The PLC program's callback slots and its last-error text.
#include "Brisa.h"
#include "PlcText.h"

#include <mutex>
#include <string.h>

// Keeps the PLC program's callbacks in five slots and the text of the last error it reported.
// Registering picks a slot by kind and stores its instance and code together under a mutex;
// ReadSlot hands out a copy, which CallPlc can run without that mutex being held. PrepareLastError
// empties the error text and notes the current task, and from then on SetLastError stores a text
// only when the calling task is that one.
TCallback sgCallbackFctLogin;
TCallback sgCallbackFctSet;
TCallback sgCallbackFctMsgGetType;
TCallback sgCallbackFctMsgGetAll;
TCallback sgCallbackFctSetP;
char sIECLastError[BRISA_LAST_ERROR_SIZE];
RTS_HANDLE ghTaskCurrent = RTS_INVALID_HANDLE;

namespace {

TCallback* SlotOfKind(int kind) {
    switch (kind) {
    case CALLBACK_KIND_LOGIN: return &sgCallbackFctLogin;
    case CALLBACK_KIND_SET: return &sgCallbackFctSet;
    case CALLBACK_KIND_MSG_GETTYPE: return &sgCallbackFctMsgGetType;
    case CALLBACK_KIND_MSG_GETALL: return &sgCallbackFctMsgGetAll;
    case CALLBACK_KIND_SET_NOTIFY: return &sgCallbackFctSetP;
    default: return nullptr;
    }
}

// A slot's instance and code are written and read as one pair.
std::mutex s_slotLock;

void StoreSlot(TCallback* slot, RTS_UINTPTR instance, RTS_UINTPTR code) {
    std::lock_guard<std::mutex> hold(s_slotLock);
    slot->dwInstance = instance;
    slot->pfCode = code;
}

// maxKind is the highest kind the calling entry point accepts. A kind outside 0 to maxKind, or one
// without a slot, gets ERR_NOT_SUPPORTED and leaves the slots as they were.
void Register(fc_registercallback_struct* p, int maxKind) {
    TCallback* slot = (p->kind >= 0 && p->kind <= maxKind) ? SlotOfKind(p->kind) : nullptr;
    if (slot == nullptr) {
        p->result = ERR_NOT_SUPPORTED;
        return;
    }
    // The cell is read once, here. A null cell stores code 0, which empties the slot: CallPlc then
    // returns ERR_FAILED.
    RTS_UINTPTR code = (p->pCodeCell != nullptr) ? *p->pCodeCell : 0;
    StoreSlot(slot, p->instance, code);
    p->result = ERR_OK;
}

RTS_HANDLE CurrentTask() {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (pfSysTaskGetCurrent == nullptr || pfSysTaskGetCurrent(&h) != ERR_OK) return RTS_INVALID_HANDLE;
    return h;
}

bool SemExists() {
    return hSemSetValue != RTS_INVALID_HANDLE && pfSysSemEnter != nullptr;
}

// Runs store() when the calling task is the one serving requests; the function's result.
template <typename F>
RTS_UI32 SetLastError(const char* what, const char* fmtArg, F store) {
    // Kept so that the leave below matches the enter; without a semaphore the task check and
    // store() still run.
    bool entered = SemExists();
    if (entered) pfSysSemEnter(hSemSetValue);
    RTS_HANDLE task = CurrentTask();
    BrisaLogMain(LOG_INFO, "%s(%s) CurrentThreadID: %08X, ServerThread: %08X", what, fmtArg,
                 static_cast<unsigned>(task), static_cast<unsigned>(ghTaskCurrent));
    RTS_UI32 result = ERR_FOREIGN_TASK;
    // A task the runtime cannot name is never the serving one.
    if (task != RTS_INVALID_HANDLE && task == ghTaskCurrent) {
        store();
        result = ERR_OK;
    }
    if (entered) pfSysSemLeave(hSemSetValue);
    return result;
}

void SetLastErrorCode(fc_setlasterror_struct* p) {
    char code[24];
    sprintf_s(code, sizeof(code), "%ld", static_cast<long>(p->code));
    // The longest 64-bit value takes 20 characters with its sign, so it fits code with its
    // terminator; -5 copies 3 bytes.
    p->result = SetLastError("SetLastError", code, [&] { memcpy(sIECLastError, code, strlen(code) + 1); });
}

}  // namespace

TCallback ReadSlot(const TCallback& slot) {
    std::lock_guard<std::mutex> hold(s_slotLock);
    return slot;
}

RTS_RESULT CallPlc(const TCallback& slot, void* block, RTS_UI32 size) {
    if (pfSysCpuCallIecFuncWithParams == nullptr || slot.pfCode == 0) return ERR_FAILED;
    return pfSysCpuCallIecFuncWithParams(reinterpret_cast<PF_IEC_FUNCTION>(slot.pfCode), block, size);
}

void ClearCallbackSlots() {
    // Needs consecutive kinds that each have a slot, because StoreSlot writes through the pointer
    // unchecked.
    for (int kind = CALLBACK_KIND_LOGIN; kind <= CALLBACK_KIND_SET_NOTIFY; kind++) StoreSlot(SlotOfKind(kind), 0, 0);
}

void PrepareLastError() {
    sIECLastError[0] = '\0';
    ghTaskCurrent = RTS_INVALID_HANDLE;
    if (pfSysTaskGetCurrent != nullptr) pfSysTaskGetCurrent(&ghTaskCurrent);
}

extern "C" {

void fc_registercallback(fc_registercallback_struct* p) {
    if (p != nullptr) Register(p, CALLBACK_KIND_SET_NOTIFY);
}

// Kinds above CALLBACK_KIND_SET are refused here, while fc_registercallback goes up to
// CALLBACK_KIND_SET_NOTIFY.
void registercallbackfun(fc_registercallback_struct* p) {
    if (p != nullptr) Register(p, CALLBACK_KIND_SET);
}

void fc_setlasterror(fc_setlasterror_struct* p) {
    if (p != nullptr) SetLastErrorCode(p);
}

void setlasterrorfun(fc_setlasterror_struct* p) {
    if (p != nullptr) SetLastErrorCode(p);
}

void fc_setlasterrorstring(fc_setlasterrorstring_struct* p) {
    if (p == nullptr) return;
    // STRING(80): at most 80 characters, whatever the block holds behind them.
    char text[sizeof(p->text)];
    memcpy(text, p->text, sizeof(text) - 1);
    text[sizeof(text) - 1] = '\0';
    // The conversion runs inside store(), so a call from another task leaves the earlier text
    // untouched.
    p->result = SetLastError("SetLastErrorString", text, [&] {
        PlcStringToUtf8(text, sizeof(text), sIECLastError, sizeof(sIECLastError));
    });
}

}  // extern "C"
