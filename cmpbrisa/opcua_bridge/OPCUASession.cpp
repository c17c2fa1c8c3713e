// The requests of a "kWSOPCUA" session run on a task of its own, so that the service cycle never
// waits for an OPC UA server: the task takes the session's requests one at a time and hands the
// reply and push texts back to the service cycle, which sends them.
//
// The session's OPC UA state (the client, the read cache, the registrations and a copy of the
// connection's login state) lives in a record of its own, the shadow. Exactly one thread uses it at
// a time: the task from the hand-over of a request (queued set) until it has ended the request
// (answered set), and the service cycle at every other time. The service cycle pumps the client
// without waiting (time-out 0) in the session's writable turns (each turn while it has a subscription,
// else every kQuietPumpMs), so data changes arrive while no request is in flight; the task blocks on
// its event until a request, the close or the stop wakes it. A task that an exception ended holds
// nothing any more: the service cycle closes its connection and a new task (at the stop, the stopping
// thread) drops the client.
//
// A request's handler runs holding the request lock the service cycle holds, except while a call
// of the client component waits for the server.
#include "OPCUABridge.h"

#include <stddef.h>
#include <string.h>

struct BridgeSession {
    kWS_SOCKET shadow;  // the task's record; its frames go to the outbox
    // Cycle side.
    kWS_SOCKET* kws;  // the connection; null once it closed
    kWS_CONTEXT* context;
    RTS_HANDLE hTask;
    RTS_HANDLE hSem;    // guards the outbox
    RTS_HANDLE hEvent;  // wakes the task: a request handed over, the close, the stop
    BridgeSession* next;
    // Pump failures, logged at most once per interval (by whoever holds the client).
    RTS_UI32 iterateLogAt;
    RTS_UI32 iterateFailures;
    RTS_UI32 pumpedAt;  // the service cycle's last pump
    // Task only, while it serves a request: the client component reported the connection lost, and
    // the frames of the request kept meanwhile were dropped.
    bool lostInRequest;
    RTS_UI32 droppedFrames;
    // A call that the service cycle leaves to the task (a pump's callback needed the server).
    RequestHandler chore;
    // The request handed over (written by the cycle while no request is in flight).
    RequestHandler handler;
    bool locked;
    int count;
    int commandIndex;
    int uuidIndex;
    char text[BRISA_MAX_REQUEST_LEN + 1];
    JsonToken tokens[BRISA_MAX_TOKENS];
    char reply[BRISA_REPLY_BUFFER_SIZE];
    char push[BRISA_REPLY_BUFFER_SIZE];
    // Hand-over flags, atomic.
    RTS_UI32 queued;    // a request waits for the task
    RTS_UI32 answered;  // the task ended the request: its texts are in the outbox
    RTS_UI32 closing;   // the connection closed: the task drops what it holds and ends
    RTS_UI32 ended;     // the task left; the record may be freed
    RTS_UI32 failed;    // the task was ended by an exception (its handler)
    RTS_UI32 lost;      // kBridgeSessionLost or kBridgeConnectionLost, set by the task
    // Frames for the connection: {len, code, room, payload} one after the other (under hSem).
    RTS_UI8* outbox;
    RTS_UI32 outboxLen;
    RTS_UI32 outboxSize;
};

namespace {

BridgeSession* s_sessions = nullptr;  // service cycle only

// Upper bound of the wait for a task at the stop: its request ends within the client component's
// bounds (10 s per call), then it closes the client.
const RTS_UI32 kEndWaitMs = 30000;
// Pause of a task whose event wait fails (a platform fault), instead of a spin.
const RTS_UI32 kBrokenWaitMs = 100;

struct FrameHead {
    RTS_I32 len;
    RTS_I32 code;
};
const RTS_UI32 kEntryHead = sizeof(FrameHead) + BRISA_REPLY_ROOM;

// Whether the calling task holds the request lock (the session tasks only; the service cycle
// holds it for its whole turn and never lets go of it in a call).
thread_local bool t_locked = false;
thread_local bool t_onTask = false;
thread_local BridgeSession* t_session = nullptr;

// Exceptions of session tasks that the service cycle has not handled yet.
RTS_UI32 s_failures = 0;
// A task ended by an exception is joined within this, else at a later cycle.
const RTS_UI32 kFailedJoinMs = 100;
// Close status of a session whose task an exception ended (internal error).
const RTS_I32 kCloseTaskFailed = 1011;

RTS_UI32 Load(const RTS_UI32& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void Store(RTS_UI32& v, RTS_UI32 value) { __atomic_store_n(&v, value, __ATOMIC_RELEASE); }

BridgeSession* Of(kWS_SOCKET* shadow) {
    return static_cast<BridgeSession*>(static_cast<void*>(reinterpret_cast<char*>(shadow) - offsetof(BridgeSession, shadow)));
}

RTS_UI32 NowMs() { return pfSysTimeGetMs != nullptr ? pfSysTimeGetMs() : 0; }

// Sink of the task's record: the frame is kept for the service cycle. Once a request met the lost
// connection, what it answers stands on a failed call ("Symbol not found." for a read that never
// reached the server): it is not sent, and the connection closes (1011). A session that the server
// no longer knows (its client ended) is still answered.
int KeepFrame(kWS_SOCKET* shadow, void* buf, int len, int code) {
    BridgeSession* s = Of(shadow);
    if (len < 0) return -1;
    if (t_session == s && s->lostInRequest && s->shadow.opcua.hOPCUAClient != -1) {
        s->droppedFrames++;
        return len;
    }
    RTS_UI32 need = kEntryHead + static_cast<RTS_UI32>(len);
    pfSysSemEnter(s->hSem);
    if (s->outboxLen + need > s->outboxSize) {
        RTS_UI32 size = s->outboxSize * 2 > s->outboxLen + need ? s->outboxSize * 2 : s->outboxLen + need + 4096;
        RTS_RESULT r = ERR_OK;
        RTS_UI8* grown = static_cast<RTS_UI8*>(pfSysMemAllocData("CmpBrisa", size, &r));
        if (grown == nullptr || r != ERR_OK) {
            if (grown != nullptr) pfSysMemFreeData("CmpBrisa", grown);
            pfSysSemLeave(s->hSem);
            BrisaLog(LOG_ERROR, "No memory for an answer of %d bytes (kWSOPCUA).", len);
            return -1;
        }
        if (s->outbox != nullptr) {
            memcpy(grown, s->outbox, s->outboxLen);
            pfSysMemFreeData("CmpBrisa", s->outbox);
        }
        s->outbox = grown;
        s->outboxSize = size;
    }
    FrameHead h = {len, code};
    memcpy(s->outbox + s->outboxLen, &h, sizeof(h));
    memcpy(s->outbox + s->outboxLen + kEntryHead, buf, static_cast<size_t>(len));
    Store(s->outboxLen, s->outboxLen + need);
    pfSysSemLeave(s->hSem);
    return len;
}

void Lock() {
    t_locked = BrisaEnterRequestLock();
}

void Unlock() {
    bool held = t_locked;
    t_locked = false;
    BrisaLeaveRequestLock(held);
}

// Publishes what the request or the pump found out about the client.
void NoteClient(BridgeSession* s, RTS_UI32 iterate) {
    if (s->shadow.opcua.hOPCUAClient == -1)
        Store(s->lost, kBridgeSessionLost);
    else if (iterate == KUA_BAD_CONNECTIONCLOSED)
        Store(s->lost, kBridgeConnectionLost);
}

// A client without a subscription has no data changes to hand out: the service cycle pumps it this
// often only (for its channel's renewal, its connectivity check, and to see a lost connection).
const RTS_UI32 kQuietPumpMs = 100;

// Iteration failures other than a lost connection are logged at most once per interval.
const RTS_UI32 kIterateLogIntervalMs = 10000;

// Handles what arrived for the client without waiting for more: the data-change pushes go to the
// outbox. Only by the thread that holds the client.
void Pump(BridgeSession* s) {
    KUA_HANDLE h = s->shadow.opcua.hOPCUAClient;
    if (h == 0 || h == -1 || pfkUA_Client_run_iterate == nullptr || Load(s->lost) != 0) return;
    RTS_UI32 r = pfkUA_Client_run_iterate(h, 0);
    ReleaseDeadItems(&s->shadow.sessionData);
    NoteClient(s, r);
    if (r == 0 || r == KUA_BAD_CONNECTIONCLOSED) return;
    s->iterateFailures++;
    RTS_UI32 now = NowMs();
    if (s->iterateLogAt == 0 || MsPassed(s->iterateLogAt, now, kIterateLogIntervalMs)) {
        BrisaLog(LOG_WARNING, "OPCUA iterate failed (%lu), %lu times.", static_cast<unsigned long>(r),
                 static_cast<unsigned long>(s->iterateFailures));
        s->iterateLogAt = now == 0 ? 1 : now;
        s->iterateFailures = 0;
    }
}

void Serve(BridgeSession* s) {
    s->lostInRequest = false;
    s->droppedFrames = 0;
    bool locked = s->locked;
    if (locked) Lock();
    // A connection closed meanwhile (the context may be gone with it) is not served.
    if (Load(s->closing) == 0) {
        s->handler(s->context, &s->shadow, &s->shadow.sessionData, s->text, s->tokens, s->count, s->commandIndex,
                   s->uuidIndex, s->reply + BRISA_REPLY_ROOM, BRISA_REPLY_CAPACITY);
        ReleaseDeadItems(&s->shadow.sessionData);
    }
    if (locked) Unlock();
    NoteClient(s, s->lostInRequest ? KUA_BAD_CONNECTIONCLOSED : 0);
    if (s->droppedFrames != 0)
        BrisaLog(LOG_WARNING, "kWSOPCUA. The connection to %s was lost during a request: it is not answered.",
                 s->shadow.opcua.url);
    s->lostInRequest = false;
}

// The connection is gone: its registrations, then its client.
void Drop(BridgeSession* s) {
    kWS_SOCKET* shadow = &s->shadow;
    UnregisterAllItems(nullptr, shadow, &shadow->sessionData);
    if (pfkUA_Disconnect != nullptr && shadow->opcua.hOPCUAClient != 0 && shadow->opcua.hOPCUAClient != -1)
        pfkUA_Disconnect(shadow->opcua.hOPCUAClient);
    shadow->opcua.hOPCUAClient = -1;
    ReleaseDeadItems(&shadow->sessionData);
    ClearReadCache(&shadow->opcua);
}

void SessionTask(SYS_TASK_PARAM* param) {
    BridgeSession* s = static_cast<BridgeSession*>(param->pParam);
    pfSysTaskEnter(param->hTask);
    t_onTask = true;
    t_session = s;
    while (Load(s->closing) == 0 && !SysTaskExitRequested(param)) {
        if (Load(s->queued) == 0) {
            // Nothing to do: blocked until woken. (A platform whose wait fails is not spun on.)
            RTS_RESULT r = pfSysEventWait(s->hEvent, RTS_TIMEOUT_INFINITE);
            if (r != ERR_OK && r != ERR_TIMEOUT) pfSysTaskWaitSleep(param->hTask, kBrokenWaitMs);
            continue;
        }
        // From here until answered is set, the client and the shadow record are the task's.
        Store(s->queued, 0);
        Serve(s);
        Store(s->answered, 1);
        BrisaWakeServiceCycle();  // the answer leaves now, not a TaskInterval later
    }
    Drop(s);
    Store(s->ended, 1);
    pfSysTaskLeave(param->hTask);
    pfSysTaskEnd(param->hTask, 0);
}

// The task is ended by the exception: the lock it may hold is let go of, and the service cycle closes
// the session and has its client disconnected (HandleFailures).
RTS_RESULT SessionExceptionHandler(SYS_TASK_INFO* pInfo, RTS_UI32 exceptionCode, RTS_REG_CONTEXT context) {
    BrisaLogTaskException(pInfo, exceptionCode, context);
    if (t_session != nullptr) {
        if (t_locked) Unlock();
        Store(t_session->failed, 1);
    }
    __atomic_add_fetch(&s_failures, 1, __ATOMIC_ACQ_REL);
    BrisaWakeServiceCycle();
    return ERR_OK;
}

RTS_HANDLE StartTask(BridgeSession* s, RTS_RESULT* r) {
    const kWS_SERVER_SETTINGS& st = s->context->settings;
    RTS_UI32 priority = st.TaskPriority > 255 ? 255 : st.TaskPriority;
    return pfSysTaskCreate("BrisaOPCUASession", SessionTask, s, priority, 0, st.StackSize, SessionExceptionHandler, r);
}

BridgeSession* SessionOf(const kWS_SOCKET* kws) {
    for (BridgeSession* s = s_sessions; s != nullptr; s = s->next)
        if (s->kws == kws) return s;
    return nullptr;
}

void Free(BridgeSession* s) {
    for (BridgeSession** p = &s_sessions; *p != nullptr; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            break;
        }
    }
    if (s->outbox != nullptr) pfSysMemFreeData("CmpBrisa", s->outbox);
    if (s->hSem != RTS_INVALID_HANDLE) pfSysSemDelete(s->hSem);
    if (s->hEvent != RTS_INVALID_HANDLE) pfSysEventDelete(s->hEvent);
    pfSysMemFreeData("CmpBrisa", s);
}

// Joins a task that ended (or does within waitMs) and frees its record; false while it runs. A task
// that an exception ended before its drop leaves the drop to the caller's thread.
bool Reap(BridgeSession* s, RTS_UI32 waitMs) {
    if (pfSysTaskExit(s->hTask, waitMs) != ERR_OK) return false;
    if (Load(s->ended) == 0) Drop(s);
    Free(s);
    return true;
}

// Whether an exception ended the session's task: its handler said so, or the runtime does.
bool Failed(BridgeSession* s) {
    if (Load(s->failed) != 0) return true;
    if (Load(s->ended) != 0 || pfSysTaskGetInfo == nullptr) return false;
    SYS_TASK_INFO* info = nullptr;
    return pfSysTaskGetInfo(s->hTask, &info) == ERR_OK && info != nullptr &&
           (SysTaskStatus(info) & TASK_STATUS_EXCEPTION) != 0;
}

// The session's end for its task: it ends its request, then drops what it holds.
void Tell(BridgeSession* s) {
    s->kws = nullptr;
    Store(s->closing, 1);
    pfSysEventSet(s->hEvent);
}

// A task that an exception ended: what it held is in an unknown state, so its request is not
// answered. Its connection is closed (1011) and a new task drops the registrations and the client.
// False while the old task has not ended yet.
bool Recover(BridgeSession* s) {
    if (pfSysTaskExit(s->hTask, kFailedJoinMs) != ERR_OK) return false;
    Store(s->failed, 0);
    BrisaLog(LOG_ERROR, "The OPC UA session of %s was ended by an exception; its connection is closed.",
             s->shadow.opcua.url);
    kWS_SOCKET* kws = s->kws;
    Tell(s);
    if (kws != nullptr) {
        kws->opcua.hOPCUAClient = -1;  // the new task's to disconnect
        kWS_close_and_free_session(s->context, &kws, kCloseTaskFailed);
    }
    RTS_RESULT r = ERR_OK;
    s->hTask = StartTask(s, &r);
    if (s->hTask != RTS_INVALID_HANDLE && r == ERR_OK) {
        pfSysTaskResume(s->hTask);
    } else {
        BrisaLog(LOG_ERROR, "The OPC UA session of %s could not be started.(%ld)", s->shadow.opcua.url,
                 static_cast<long>(r != ERR_OK ? r : ERR_FAILED));
        Drop(s);
        Free(s);
    }
    return true;
}

// The sessions whose tasks exceptions ended (once per service cycle while there are any).
void HandleFailures() {
    RTS_UI32 n = __atomic_exchange_n(&s_failures, 0, __ATOMIC_ACQ_REL);
    if (n == 0) return;
    RTS_UI32 handled = 0;
    BridgeSession* s = s_sessions;
    while (s != nullptr) {
        BridgeSession* next = s->next;
        if (Failed(s) && Recover(s)) handled++;
        s = next;
    }
    // A task not ended yet (or not known yet as failed) is looked at again at the next cycle.
    if (handled < n) __atomic_add_fetch(&s_failures, n - handled, __ATOMIC_ACQ_REL);
}

}  // namespace

char* OPCUAPushBuffer(kWS_SOCKET* shadow) {
    return shadow->writeSink == KeepFrame ? Of(shadow)->push : nullptr;
}

int OPCUASessionStart(kWS_CONTEXT* context, kWS_SOCKET* kws, RTS_INTPTR client) {
    RTS_RESULT r = ERR_OK;
    BridgeSession* s = static_cast<BridgeSession*>(pfSysMemAllocData("CmpBrisa", sizeof(BridgeSession), &r));
    if (s == nullptr || r != ERR_OK) {
        if (s != nullptr) pfSysMemFreeData("CmpBrisa", s);
        BrisaLog(LOG_ERROR, "No memory for the OPC UA session of %s.", kws->opcua.url);
        return -1;
    }
    memset(s, 0, offsetof(BridgeSession, text));
    memset(&s->queued, 0, sizeof(BridgeSession) - offsetof(BridgeSession, queued));
    s->hSem = RTS_INVALID_HANDLE;
    s->hEvent = RTS_INVALID_HANDLE;
    s->shadow.hSocket = RTS_INVALID_HANDLE;
    s->shadow.pollPos = -1;
    s->shadow.state = WSI_STATE_OPEN;
    s->shadow.mode = kWS_MODE_WEBSOCKET;
    s->shadow.protocol = kws->protocol;
    s->shadow.writeSink = KeepFrame;
    s->shadow.sessionData.kind = 2;
    memcpy(s->shadow.opcua.url, kws->opcua.url, sizeof(s->shadow.opcua.url));
    memcpy(s->shadow.opcua.user, kws->opcua.user, sizeof(s->shadow.opcua.user));
    s->shadow.opcua.hOPCUAClient = client;
    ClearReadCache(&s->shadow.opcua);
    s->kws = kws;
    s->context = context;
    RTS_HANDLE sem = pfSysSemCreate(&r);
    if (r == ERR_OK && RTS_HANDLE_VALID(sem)) s->hSem = sem;
    RTS_HANDLE event = r == ERR_OK ? pfSysEventCreate("BrisaOPCUASession", &r) : RTS_INVALID_HANDLE;
    if (r == ERR_OK && RTS_HANDLE_VALID(event)) s->hEvent = event;
    s->hTask = RTS_INVALID_HANDLE;
    if (s->hSem != RTS_INVALID_HANDLE && s->hEvent != RTS_INVALID_HANDLE) s->hTask = StartTask(s, &r);
    if (s->hTask == RTS_INVALID_HANDLE || r != ERR_OK) {
        BrisaLog(LOG_ERROR, "The OPC UA session of %s could not be started.(%ld)", kws->opcua.url,
                 static_cast<long>(r != ERR_OK ? r : ERR_FAILED));
        Free(s);
        return -1;
    }
    s->next = s_sessions;
    s_sessions = s;
    pfSysTaskResume(s->hTask);
    return 0;
}

namespace {

// Hands the client and the shadow record to the task, with the request in s (or none) and the
// connection's login state as the handlers check it; the connection reads no request until the
// task has answered.
void HandOver(BridgeSession* s, kWS_SOCKET* kws, RequestHandler handler, bool locked) {
    s->handler = handler;
    s->locked = locked;
    kWS_SOCKET& sh = s->shadow;
    memcpy(sh.userName, kws->userName, sizeof(sh.userName));
    memcpy(sh.sessionToken, kws->sessionToken, sizeof(sh.sessionToken));
    memcpy(sh.peerAddress, kws->peerAddress, sizeof(sh.peerAddress));
    sh.isLocal = kws->isLocal;
    sh.loginContext = kws->loginContext;
    sh.handedOver = kws->handedOver;
    kws->requestPending = 1;
    Store(s->queued, 1);
    pfSysEventSet(s->hEvent);
}

}  // namespace

int OPCUAHandOff(RequestHandler handler, bool locked, BRISA_HANDLER_ARGS) {
    (void)out;
    (void)outSize;
    BridgeSession* s = SessionOf(kws);
    if (s == nullptr) return handler(BRISA_HANDLER_PASS);
    // Reading pauses while a request is in flight: the task's request is never written under it.
    if (kws->requestPending) {
        BrisaLog(LOG_ERROR, "kWSOPCUA. A request came while another one was served; it is dropped.");
        return 0;
    }
    s->count = count;
    s->commandIndex = commandIndex;
    s->uuidIndex = uuidIndex;
    size_t len = strlen(text);
    memcpy(s->text, text, len + 1);
    memcpy(s->tokens, tokens, sizeof(JsonToken) * static_cast<size_t>(count));
    HandOver(s, kws, handler, locked);
    return 0;
}

void OPCUAClientLost(void* client) {
    BridgeSession* s = t_session;
    if (s != nullptr && s->shadow.opcua.hOPCUAClient == reinterpret_cast<KUA_HANDLE>(client)) s->lostInRequest = true;
}

void OPCUALeaveToTask(kWS_SOCKET* shadow, RequestHandler handler) {
    if (shadow == nullptr || shadow->writeSink != KeepFrame) return;
    Of(shadow)->chore = handler;
}

int OPCUASessionService(kWS_SOCKET* kws) {
    BridgeSession* s = SessionOf(kws);
    if (s == nullptr) return 0;
    // Read before the frames are taken: the frames of an answered request are all among them.
    if (Load(s->answered) != 0) {
        // The client is the service cycle's again. A "logout" changed the login state.
        const kWS_SOCKET& sh = s->shadow;
        memcpy(kws->userName, sh.userName, sizeof(kws->userName));
        memcpy(kws->sessionToken, sh.sessionToken, sizeof(kws->sessionToken));
        kws->loginContext = sh.loginContext;
        Store(s->answered, 0);
        kws->requestPending = 0;
    }
    if (kws->requestPending == 0) {
        RTS_UI32 now = NowMs();
        if (SubscriptionId(&s->shadow.sessionData) != 0 || MsPassed(s->pumpedAt, now, kQuietPumpMs)) {
            s->pumpedAt = now;
            Pump(s);
        }
        // A call the pump's callbacks could not make without waiting for the server.
        RequestHandler chore = s->chore;
        s->chore = nullptr;
        if (chore != nullptr && Load(s->lost) == 0) {
            s->count = 0;
            s->commandIndex = -1;
            s->uuidIndex = -1;
            s->text[0] = '\0';
            HandOver(s, kws, chore, true);
        }
    }
    RTS_UI8* box = nullptr;
    RTS_UI32 len = 0;
    if (Load(s->outboxLen) != 0) {
        pfSysSemEnter(s->hSem);
        box = s->outbox;
        len = s->outboxLen;
        s->outbox = nullptr;
        Store(s->outboxLen, 0);
        s->outboxSize = 0;
        pfSysSemLeave(s->hSem);
    }
    int sent = 0;
    for (RTS_UI32 at = 0; at < len;) {
        FrameHead h;
        memcpy(&h, box + at, sizeof(h));
        RTS_UI8* payload = box + at + kEntryHead;
        int w = kWS_write(kws, payload, h.len, h.code);
        if (w < h.len) BrisaLog(LOG_ERROR, "ERROR %d writing to di socket.", static_cast<int>(h.len));
        at += kEntryHead + static_cast<RTS_UI32>(h.len);
        sent = 1;
    }
    if (box != nullptr) pfSysMemFreeData("CmpBrisa", box);
    // A lost client ends the connection once no request of it is in flight.
    RTS_UI32 lost = Load(s->lost);
    if (lost != 0 && kws->requestPending == 0) return static_cast<int>(lost);
    return sent ? kBridgeSent : 0;
}

void OPCUASessionClose(kWS_SOCKET* kws) {
    BridgeSession* s = SessionOf(kws);
    if (s != nullptr) Tell(s);
}

bool OPCUASessionOf(const kWS_SOCKET* kws) {
    return SessionOf(kws) != nullptr;
}

bool OPCUASessionClosing(const kWS_SOCKET* shadow) {
    if (shadow == nullptr || shadow->writeSink != KeepFrame) return false;
    return Load(Of(const_cast<kWS_SOCKET*>(shadow))->closing) != 0;
}

void OPCUASessionSendAnswers(void) {
    // A lost client is closed at its writable turn.
    for (BridgeSession* s = s_sessions; s != nullptr; s = s->next)
        if (s->kws != nullptr && s->kws->state == WSI_STATE_OPEN && Load(s->answered) != 0)
            OPCUASessionService(s->kws);
}

void OPCUASessionReap(void) {
    HandleFailures();
    BridgeSession* s = s_sessions;
    while (s != nullptr) {
        BridgeSession* next = s->next;
        if (s->kws == nullptr && Load(s->ended) != 0) Reap(s, kEndWaitMs);
        s = next;
    }
    OPCUASessionSendAnswers();
}

bool OPCUASessionEndAll(void) {
    bool ended = true;
    for (BridgeSession* s = s_sessions; s != nullptr; s = s->next) Tell(s);
    BridgeSession* s = s_sessions;
    while (s != nullptr) {
        BridgeSession* next = s->next;
        if (!Reap(s, kEndWaitMs)) {
            BrisaLog(LOG_ERROR, "The OPC UA session of %s did not end.", s->shadow.opcua.url);
            ended = false;
        }
        s = next;
    }
    return ended;
}

bool OPCUAOnSessionTask(void) {
    return t_onTask;
}

UACall::UACall() : held(t_locked) {
    if (held) Unlock();
}

UACall::~UACall() {
    if (held) Lock();
}
