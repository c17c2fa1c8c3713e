// Settings and start-up, the server task with its supervision, the service cycle and the stop.
#include "CmpBrisaServer.h"

#include <atomic>
#include <clocale>
#include <initializer_list>
#include <cstring>

#include "BrisaMessages.h"
#include "CmpBrisaExternals.h"
#include "CmpBrisaImports.h"
#include "OPCUABridge.h"

// Runs a WebSocket server as a component with a start, a repeated service cycle and a stop. The
// start reads the settings, may launch a task of its own, creates two semaphores and last
// publishes the context, which a cycle needs to do any work. Each cycle runs in CmpBrisa_run under
// hSemRequest, driven by that task or, without one, by outside calls. Between its cycles the task
// sleeps on an event and sends answers that become ready early. The stop raises a flag, waits for
// the tasks, destroys the context under the same lock and deletes the semaphores only if no task
// is left that could use them.
kWS_CONTEXT* gContext = nullptr;
// RTS_INVALID_HANDLE means that no semaphore exists; BrisaEnterRequestLock then enters nothing and
// reports false.
RTS_HANDLE hSemRequest = RTS_INVALID_HANDLE;
RTS_HANDLE hSemSetValue = RTS_INVALID_HANDLE;
// Kept for diagnosis: the exception handler and the message about a long cycle print this and
// gLastReqPar. BrisaThread empties both at its start, so a restarted task does not report the
// request of the one before.
char gLastRequest[20];
char gLastReqPar[256];

// The do/while(0) makes the macro one statement, so it can stand in an unbraced if/else. The
// arguments are evaluated only when pfLogAdd is set, so they must not have side effects the
// program relies on.
#define LOG_RTS(cls, err, ...) \
    do { if (pfLogAdd) pfLogAdd(LOG_STD_LOGGER, CMPID_CmpBrisa, (cls), (err), 0, __VA_ARGS__); } while (0)
#define LOG_OWN(cls, err, ...) \
    do { if (pfLogAdd) pfLogAdd(s_hLog, CMPID_CmpBrisa, (cls), (err), 0, __VA_ARGS__); } while (0)

namespace {

const char* const kSection = "CmpBrisa";
const char* const kStars = "**************************************************************";
const RTS_UI32 kTaskExitTimeoutMs = 1000;
// A task that did not end within kTaskExitTimeoutMs is waited for this many times more at the stop.
const int kTaskExitRetries = 30;

// Written by the start, the restart (communication cycle) and the stop; read by the task itself.
std::atomic<RTS_HANDLE> s_hBrisaTask{RTS_INVALID_HANDLE};
// A task whose stop timed out: it may still run, so the semaphores must outlive it.
RTS_HANDLE s_hLingeringTask = RTS_INVALID_HANDLE;
// Set by the task's exception handler, read by the supervision on the communication cycle.
std::atomic<RTS_UI8> bWSThreadException{0};
// Start of the task's current cycle; the supervision moves a start later than now back to now.
std::atomic<RTS_UI32> nLastWSThread{0};
// Longest cycle so far in milliseconds, used by the server task alone. A restart of the task does
// not reset it.
RTS_UI32 nMaxCycleTime = 0;
// Set by the stop: service cycles do nothing from then on.
std::atomic<RTS_UI32> s_bServerStopping{0};
// Ends the server task's sleep between two service cycles: an answer waits to be sent, or the stop.
std::atomic<RTS_HANDLE> s_hWake{RTS_INVALID_HANDLE};

kWS_CONTEXT* LoadContext() { return BrisaContext(); }
// The release order makes the context's finished contents visible to a thread that loads the
// pointer with acquire order.
void StoreContext(kWS_CONTEXT* p) { __atomic_store_n(&gContext, p, __ATOMIC_RELEASE); }

// The result is preset to the default, so a read that fails without writing a value still returns
// it.
RTS_I32 GetInt(const char* section, const char* key, RTS_I32 def) {
    RTS_I32 v = def;
    pfSettgGetIntValue(section, key, &v, def, 0);
    return v;
}

// Reads LocalClient.1, LocalClient.2 and so on, and ends at the first key that is missing, empty
// or unusable. With only numbers 1 and 3 set, just the first is taken.
void ReadLocalClients(kWS_SERVER_SETTINGS* s) {
    int n = 1;
    for (; n <= kWS_LOCAL_CLIENTS; ++n) {
        char key[32];
        // Read whole, so that a text too long for an address is refused, not cut to one.
        char text[81];
        std::memset(text, 0, sizeof(text));
        sprintf_s(key, sizeof(key), "%s.%d", "LocalClient", n);
        // One byte less than the zeroed buffer holds, so that the text keeps its terminating zero.
        RTS_I32 len = 80;
        if (pfSettgGetStringValue(kSection, key, text, &len, "", 0) != ERR_OK || len == 0) return;
        RTS_UI32 addr = 0;
        RTS_RESULT r = pfSysSockInetAddr(text, &addr);
        // The all-ones address is refused too, but a message appears only when the conversion
        // itself failed. Either way the list ends here.
        if (r != ERR_OK || addr == 0xFFFFFFFFu) {
            s->LocalClients[n - 1] = 0;
            if (r != ERR_OK) LOG_RTS(LOG_ERROR, 0, "%s : %s is not valid", key, text);
            return;
        }
        s->LocalClients[n - 1] = addr;
    }
    // Reached only when every permitted number held a usable address. One number more is looked up
    // just for the warning; its value is not used.
    char key[32];
    char text[16];
    std::memset(text, 0, sizeof(text));
    sprintf_s(key, sizeof(key), "%s.%d", "LocalClient", kWS_LOCAL_CLIENTS + 1);
    RTS_I32 len = 15;
    if (pfSettgGetStringValue(kSection, key, text, &len, "", 0) == ERR_OK)
        LOG_RTS(LOG_WARNING, 0, "Maximum %d LocalClients are allowed.", kWS_LOCAL_CLIENTS);
}

// Priorities fall into bands of 32: the default 80 gives 80 / 32 = 2, the third line.
const char* TaskPriorityText(RTS_UI32 prio) {
    static const char* const kLines[] = {
        "      Runtime system management task, like scheduler",
        "      Realtime task. Reserved for IEC-tasks!",
        "      Task right below realtime tasks.",
        "      Task below high tasks.",
        "      Normal task.",
        "      Task below normal tasks.",
        "      Task with low priority.",
        "      Task with very low priority.",
    };
    // Must come before the division: 256 / 32 = 8 would lie past the eight entries, and 255 would
    // get the text of the last band.
    if (prio >= 255) return "      Task with lowest priority. Idle with TaskInterval";
    return kLines[prio / 32];
}

// Has to run after the attempt to start the task, because s_hBrisaTask decides whether the task's
// values or the main cycle are reported.
void LogBanner(const kWS_SERVER_SETTINGS* s) {
    LOG_RTS(LOG_INFO, 0, "%s", kStars);
    LOG_RTS(LOG_INFO, 0, "                   Korvel WebSockets Server                   ");
    LOG_RTS(LOG_INFO, 0, "              WebSockets Interface to CoDeSys and OS data     ");
    // PortNr is -1 when the port equals the web server's, so that number is printed instead.
    LOG_RTS(LOG_INFO, 0, "      Port : %d", s->PortNr != -1 ? s->PortNr : s->WebServerPortNr);
    LOG_RTS(LOG_INFO, 0, "      %s : %s", "ConnectionType", GetServerConnectionTypeAsString(s->ConnectionType));
    LOG_RTS(LOG_INFO, 0, "      %s : %d", "MaxClients", s->MaxClients);
    LOG_RTS(LOG_INFO, 0, "      %s : %ld ms", "RefreshTime", static_cast<long>(s->RefreshTime));
    LOG_RTS(LOG_INFO, 0, "      %s : %ld ms", "PingTime", static_cast<long>(s->PingTime));
    LOG_RTS(LOG_INFO, 0, "      %s : %ld ms", "PingInterval", static_cast<long>(s->PingInterval));
    LOG_RTS(LOG_INFO, 0, "      %s : %d", "PingRetry", s->PingRetry);
    LOG_RTS(LOG_INFO, 0, "      %s : %ld ms", "KATime", static_cast<long>(s->KATime));
    LOG_RTS(LOG_INFO, 0, "      %s : %ld ms", "KAInterval", static_cast<long>(s->KAInterval));
    LOG_RTS(LOG_INFO, 0, "      %s : %d", "KARetry", s->KARetry);
    // The first zero address ends the list, which relies on the settings having been zeroed before
    // they were read.
    for (int n = 0; n < kWS_LOCAL_CLIENTS && s->LocalClients[n] != 0; ++n) {
        char key[32];
        char text[16];
        std::memset(text, 0, sizeof(text));
        sprintf_s(key, sizeof(key), "%s.%d", "LocalClient", n + 1);
        pfSysSockInetNtoa(&s->LocalClients[n], text, 16);
        LOG_RTS(LOG_INFO, 0, "      %s : %s", key, text);
    }
    if (s_hBrisaTask == RTS_INVALID_HANDLE) {
        LOG_RTS(LOG_INFO, 0, "      Comm Cycle: Called every main cycle period.");
        return;
    }
    LOG_RTS(LOG_INFO, 0, "%s", TaskPriorityText(s->TaskPriority));
    LOG_RTS(LOG_INFO, 0, "      %s : %ld", "TaskPriority", static_cast<long>(s->TaskPriority));
    LOG_RTS(LOG_INFO, 0, "      %s : %ld microseconds", "TaskInterval", static_cast<long>(s->TaskInterval));
    LOG_RTS(LOG_INFO, 0, "      Task%s : %ld KB", "StackSize", static_cast<long>(s->StackSize / 1024));
}

// Resetting the handle makes a second call harmless and lets BrisaEnterRequestLock see that there
// is no lock any more.
void DeleteSemaphore(RTS_HANDLE* ph) {
    if (*ph != RTS_INVALID_HANDLE) pfSysSemDelete(*ph);
    *ph = RTS_INVALID_HANDLE;
}

// Creates one semaphore; false (and no semaphore) on failure.
bool CreateSemaphore(RTS_HANDLE* ph, RTS_RESULT* pResult) {
    *pResult = ERR_OK;
    RTS_HANDLE h = pfSysSemCreate(pResult);
    // Both zero and RTS_INVALID_HANDLE count as no semaphore. If the call reported ERR_OK all the
    // same, the result becomes ERR_FAILED, so the caller does not log a success code for a
    // failure.
    if (*pResult != ERR_OK || h == RTS_INVALID_HANDLE || h == 0) {
        if (*pResult == ERR_OK) *pResult = ERR_FAILED;
        // A handle delivered together with an error is given back, so it does not leak.
        if (h != RTS_INVALID_HANDLE && h != 0) pfSysSemDelete(h);
        *ph = RTS_INVALID_HANDLE;
        return false;
    }
    *ph = h;
    return true;
}

RTS_RESULT BrisaThreadExceptionHandler(SYS_TASK_INFO* pInfo, RTS_UI32 exceptionCode, RTS_REG_CONTEXT context) {
    BrisaLogTaskException(pInfo, exceptionCode, context);
    LOG_OWN(LOG_TASK_TRACE, 0, "EXCEPTION.LastRequest: %s. Last DP: %s.", gLastRequest, gLastReqPar);
    // From here BrisaThreadIsRunning returns 0, until StartCommunicationThread clears the flag for
    // a new task.
    bWSThreadException = 1;
    return ERR_OK;
}

// Between two cycles: only the answers that are ready.
void SendReadyAnswers(void) {
    // This first test avoids taking the lock for nothing. It is repeated under the lock because
    // the stop may have destroyed the context during the wait.
    if (LoadContext() == nullptr || s_bServerStopping) return;
    bool locked = BrisaEnterRequestLock();
    if (LoadContext() != nullptr && !s_bServerStopping) OPCUASessionSendAnswers();
    BrisaLeaveRequestLock(locked);
}

// The sleep between two service cycles (TaskInterval): the answers that bridge sessions' tasks
// have ready are sent as soon as they are woken for, and the next cycle comes on time.
void SleepUntilWork(SYS_TASK_PARAM* pParam) {
    // Microseconds to whole milliseconds: 10000 gives 10, while anything below 1000 gives 0 and
    // takes the plain sleep below.
    RTS_UI32 ms = pParam->interval / 1000;
    RTS_HANDLE h = s_hWake.load();
    // Without an event, for example when its creation failed at the start, the task still keeps
    // its interval, but ready answers wait for the next cycle.
    if (ms == 0 || !RTS_HANDLE_VALID(h)) {
        pfSysTaskWaitSleep(pParam->hTask, ms);
        return;
    }
    // The end is fixed once, so early wake-ups do not lengthen the sleep. With 10 ms from time
    // 1000 it is due at 1010; woken at 1004, the loop waits only 6 ms more.
    RTS_UI32 due = pfSysTimeGetMs() + ms;
    for (;;) {
        RTS_UI32 now = pfSysTimeGetMs();
        // The due time is tested before the subtraction below, which would wrap to a huge timeout
        // once now had passed it. The other two tests let a wake-up from a stop end the sleep.
        if (MsReached(due, now) || SysTaskExitRequested(pParam) || s_bServerStopping) return;
        // ERR_OK means that the event was set; any other result, such as a timeout, ends the sleep
        // and lets the next cycle begin.
        if (pfSysEventWait(h, due - now) != ERR_OK) return;
        SendReadyAnswers();
    }
}

void BrisaThread(SYS_TASK_PARAM* pParam) {
    const char* locale = std::setlocale(LC_NUMERIC, nullptr);
    nLastWSThread = pfSysTimeGetMs();
    gLastRequest[0] = 0;
    gLastReqPar[0] = 0;
    LOG_OWN(LOG_INFO, 0, "Brisa Thread started.");
    LOG_RTS(LOG_INFO, 0, "Brisa Thread started. locale: %s", locale != nullptr ? locale : "");
    pfSysTaskEnter(pParam->hTask);
    // Three ways to end: the handle was cleared after a stop that gave up waiting, this task was
    // asked to exit, or the whole component is stopping.
    while (s_hBrisaTask != RTS_INVALID_HANDLE && !SysTaskExitRequested(pParam) && !s_bServerStopping) {
        nLastWSThread = pfSysTimeGetMs();
        CmpBrisa_run();
        // Includes the time CmpBrisa_run spent waiting for the request lock, not just its work.
        RTS_UI32 d = MsElapsed(nLastWSThread, pfSysTimeGetMs());
        // Only a new maximum is logged, so repeated slow cycles do not flood the log. Cycles of
        // 12000, 11000 and 13000 ms give two messages, for 12 s and 13 s.
        if (d > nMaxCycleTime) {
            nMaxCycleTime = d;
            if (nMaxCycleTime > 10000)
                LOG_OWN(LOG_TASK_TRACE, 0, "MaxDuration: %lu s. LastRequest: %s(%s).",
                        static_cast<unsigned long>(nMaxCycleTime / 1000), gLastRequest, gLastReqPar);
        }
        SleepUntilWork(pParam);
    }
    LOG_OWN(LOG_INFO, 0, "Brisa Thread finished.");
    pfSysTaskLeave(pParam->hTask);
    pfSysTaskEnd(pParam->hTask, 0);
}

// Asks the task to exit and waits for it; false when it is still running after all retries.
bool WaitForTaskEnd(RTS_HANDLE hTask, int retries) {
    // One attempt comes before the retries, so 30 retries mean up to 31 waits of 1000 ms, about 31
    // seconds for one task.
    if (pfSysTaskExit(hTask, kTaskExitTimeoutMs) == ERR_OK) return true;
    for (int i = 0; i < retries; ++i)
        if (pfSysTaskExit(hTask, kTaskExitTimeoutMs) == ERR_OK) return true;
    return false;
}

// Application change: drop every session and cache (under hSemRequest).
void ApplicationCleanup(kWS_CONTEXT* ctx) {
    s_hInterface = RTS_INVALID_HANDLE;
    LOG_OWN(LOG_INFO, 0, "New Application. All data are unregistered.");
    ResetDataPointCache();
    RTS_I32 i = 0;
    // The position advances only past entries that stay. With the listening socket, A and B in the
    // list, closing A at position 1 moves B there, and the next round closes B at the same
    // position.
    while (i < ctx->iCountOfSockets) {
        kWS_POLLFD* pfd = &ctx->pollFds[i];
        // The listening socket is kept, so clients can connect again after the application change.
        // Zero means that there is none to compare with.
        if (ctx->hListenSocket != 0 && pfd->fd == ctx->hListenSocket) {
            ++i;
            continue;
        }
        kWS_SOCKET* kws = kWS_fromHandle(ctx, pfd->fd);
        if (kws == nullptr) {
            ++i;
            continue;
        }
        // The registrations are released before the closing because they need the session data,
        // and the session's kind decides which of the two forms it holds.
        if (kws->sessionData.kind == 2)
            UnregisterAllItems(ctx, kws, &kws->sessionData);
        else
            UnregisterAllSymbols(ctx, kws, &kws->sessionData, 1);
        RTS_I32 before = ctx->iCountOfSockets;
        kWS_close_and_free_session(ctx, &kws, kWS_CLOSE_KILL);
        // The closing moved the last entry into this position; a record that could not be
        // removed is passed over.
        if (ctx->iCountOfSockets >= before) ++i;
    }
    // The old program's callbacks and callables went at the event (the new program may have
    // registered since); no list keeps its description or records.
    ResetMessageLists("DP_Mem_20: to deallocate %p.");
}

// Asks for a writable callback on rows 1 to 3 of the protocol table. Row 0 is only tested, never
// requested.
void RequestWritableServices(kWS_CONTEXT* ctx) {
    kWS_PROTOCOL* rows = ctx->settings.protocols;
    if (rows == nullptr) return;
    for (int n = 1; n <= 3; ++n) {
        // The table counts as ended at the first row without a callback. If row 2 has none, row 1
        // is still served and row 3 is not looked at.
        if (rows[n - 1].callback == nullptr || rows[n].callback == nullptr) break;
        kWS_callback_on_writable_all_protocol(&rows[n]);
    }
}

}  // namespace

void BrisaLogTaskException(const SYS_TASK_INFO* pInfo, RTS_UI32 exceptionCode, const RTS_REG_CONTEXT& context) {
    // A missing task name becomes an empty text, since a null pointer must not reach %s.
    const char* name = (pInfo != nullptr && pInfo->pszName != nullptr) ? pInfo->pszName : "";
    static const char* const kFormat =
        "*EXCEPTION* <task>%s</task><code>%ld</code> <IP>0x%x</IP> <BP>0x%x</BP> <SP>0x%x</SP>";
    // The same record goes to the standard log and to the component's own, so either is enough for
    // a diagnosis.
    for (RTS_HANDLE hLog : {LOG_STD_LOGGER, s_hLog})
        if (pfLogAdd)
            pfLogAdd(hLog, CMPID_CmpBrisa, LOG_EXCEPTION, static_cast<RTS_RESULT>(exceptionCode), 0, kFormat, name,
                     static_cast<long>(exceptionCode), static_cast<unsigned>(context.IP),
                     static_cast<unsigned>(context.BP), static_cast<unsigned>(context.SP));
}

// Does nothing while there is no event, so it may be called before the start and after the stop.
void BrisaWakeServiceCycle(void) {
    RTS_HANDLE h = s_hWake.load();
    if (RTS_HANDLE_VALID(h)) pfSysEventSet(h);
}

// The result must be handed to BrisaLeaveRequestLock. It keeps a caller that found no semaphore
// from releasing one that was created in the meantime.
bool BrisaEnterRequestLock(void) {
    RTS_HANDLE h = hSemRequest;
    if (h == RTS_INVALID_HANDLE) return false;
    pfSysSemEnter(h);
    return true;
}

void BrisaLeaveRequestLock(bool entered) {
    if (entered) pfSysSemLeave(hSemRequest);
}

// Values other than 0 and 1 are not corrected when the settings are read, so the default text can
// appear in the start banner.
const char* GetServerConnectionTypeAsString(RTS_I32 connectionType) {
    switch (connectionType) {
        case 0:
            return "WS Only";
        case 1:
            return "WSS ONLY";
        default:
            return "WRONG_CONNECTION_TYPE_SET";
    }
}

// Fills the structure from the settings and replaces values out of range by a limit or the
// default. The port of the web server is read first because it is the default for PortNr.
void ReadServerSettings(kWS_SERVER_SETTINGS* s) {
    s->WebServerPortNr = GetInt("CmpWebServer", "WebServerPortNr", 8080);
    s->PortNr = GetInt(kSection, "PortNr", s->WebServerPortNr);
    // -1 marks the port shared with the web server. With both at 8080 PortNr becomes -1; a PortNr
    // of 9000 stays as it is.
    if (s->PortNr == s->WebServerPortNr) s->PortNr = -1;
    s->ConnectionType = GetInt(kSection, "ConnectionType", 0);
    // Without a TLS implementation the server falls back to unencrypted connections and logs a
    // warning instead of failing to start.
    if (s->ConnectionType == 1 && pfTlsCreateContext == nullptr) {
        s->ConnectionType = 0;
        LOG_RTS(LOG_WARNING, 0, "Connection Type WSS_ONLY(1) not supported. Switched to WS_ONLY.");
    }
    s->MaxClients = GetInt(kSection, "MaxClients", 30);
    if (s->MaxClients > 30) s->MaxClients = 30;
    s->RefreshTime = GetInt(kSection, "RefreshTime", 0);
    if (s->RefreshTime < 0) s->RefreshTime = 0;
    s->PingTime = GetInt(kSection, "PingTime", 5000);
    // Zero is kept here, and only a negative value returns to the default; PingInterval below does
    // not accept zero either.
    if (s->PingTime < 0) s->PingTime = 5000;
    s->PingInterval = GetInt(kSection, "PingInterval", 1000);
    if (s->PingInterval < 1) s->PingInterval = 1000;
    s->PingRetry = GetInt(kSection, "PingRetry", 3);
    if (s->PingRetry < 0) s->PingRetry = 3;
    s->KATime = GetInt(kSection, "KATime", 0);
    if (s->KATime < 0) s->KATime = 0;
    s->KAInterval = GetInt(kSection, "KAInterval", 0);
    if (s->KAInterval < 0) s->KAInterval = 0;
    s->KARetry = GetInt(kSection, "KARetry", 0);
    if (s->KARetry < 0) s->KARetry = 0;
    ReadLocalClients(s);
    s->TaskPriority = static_cast<RTS_UI32>(GetInt(kSection, "TaskPriority", 80));
    // 256 means no task of its own. A negative setting ends up here as well: -1 turns into a huge
    // unsigned number and is cut to 256.
    if (s->TaskPriority > 256) s->TaskPriority = 256;
    RTS_I32 interval = GetInt(kSection, "TaskInterval", 10000);
    if (interval < 0) {
        LOG_RTS(LOG_WARNING, 0, "TaskInterval %ld is not valid. Default %ld microseconds used.", static_cast<long>(interval),
                10000L);
        interval = 10000;
    }
    s->TaskInterval = static_cast<RTS_UI32>(interval);
    RTS_UI32 stack = static_cast<RTS_UI32>(GetInt("SysTask", "StackSize", 0x20000));
    // The configured size is raised by 0x20000, so the default 0x20000 gives 0x40000, shown as 256
    // KB in the banner. Zero gives the same 0x40000.
    s->StackSize = stack == 0 ? 0x40000 : stack + 0x20000;
}

// Returns 0 on success and 1 when a semaphore or the context could not be created. A missing event
// or task is only logged and does not end the start.
int CmpBrisa_init(void) {
    if (pfWebServerRequestRunning != nullptr) pfWebServerRequestRunning();
    kWS_SERVER_SETTINGS settings;
    std::memset(&settings, 0, sizeof(settings));
    ReadServerSettings(&settings);
    // Cleared before the task is started, since its loop would end at once on a flag left from an
    // earlier stop.
    s_bServerStopping = 0;
    // The event may still exist when an earlier stop kept it for a task that would not end; it is
    // then used again.
    if (!RTS_HANDLE_VALID(s_hWake.load())) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = pfSysEventCreate("BrisaWake", &r);
        if (r == ERR_OK && RTS_HANDLE_VALID(h))
            s_hWake.store(h);
        else
            LOG_OWN(LOG_ERROR, r, "init.Creating the event of the server task.(%ld)", static_cast<long>(r));
    }
    // The task may run before the semaphores and the context exist. Until the context is stored,
    // CmpBrisa_run returns at its first test, so these early cycles do nothing.
    if (settings.TaskPriority <= 255)
        StartCommunicationThread(settings.TaskPriority, settings.TaskInterval, settings.StackSize);
    if (pfLogAdd != nullptr) LogBanner(&settings);

    settings.protocols = protocols;
    RTS_RESULT r;
    // Created before the context is published, so a cycle that finds a context also finds the lock
    // that guards it.
    if (!CreateSemaphore(&hSemRequest, &r)) {
        LOG_OWN(LOG_ERROR, r, "init.Creating the semaphore.(%ld)", static_cast<long>(r));
        return 1;
    }
    if (!CreateSemaphore(&hSemSetValue, &r)) {
        LOG_OWN(LOG_ERROR, r, "init.Creating the semaphore for set.(%ld)", static_cast<long>(r));
        return 1;
    }
    kWS_CONTEXT* ctx = kWS_context_create(&settings);
    if (ctx == nullptr) {
        LOG_OWN(LOG_ERROR, 0, "kWS_SOCKET init failed.");
        DeleteSemaphore(&hSemRequest);
        DeleteSemaphore(&hSemSetValue);
        LOG_RTS(LOG_ERROR, 0, "      Could not initialize the Websocket server.");
        LOG_RTS(LOG_INFO, 0, "%s", kStars);
        return 1;
    }
    // The last step that matters: from now on the service cycles do their work.
    StoreContext(ctx);
    LOG_RTS(LOG_INFO, 0, "%s", kStars);
    LOG_RTS(LOG_INFO, 0, "Init OK");
    return 0;
}

RTS_HANDLE GetBrisaTaskHandle(void) { return s_hBrisaTask; }

void StartCommunicationThread(RTS_UI32 priority, RTS_UI32 intervalUs, RTS_UI32 stackSize) {
    bWSThreadException = 0;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = pfSysTaskCreate("BrisaTask", BrisaThread, nullptr, priority, intervalUs, stackSize,
                                   BrisaThreadExceptionHandler, &r);
    // With no handle stored the component runs without a task, and the banner reports the main
    // cycle instead.
    if (h == RTS_INVALID_HANDLE || r != ERR_OK) {
        s_hBrisaTask = RTS_INVALID_HANDLE;
        static const char* const kFormat =
            "Could not create the task for the Brisa(Prio:%ld, %ld microseconds, Stack: %lu). ErrorCode: %ld.";
        LOG_RTS(LOG_ERROR, r, kFormat, static_cast<long>(priority), static_cast<long>(intervalUs),
                static_cast<unsigned long>(stackSize), static_cast<long>(r));
        LOG_OWN(LOG_TASK_TRACE, r, kFormat, static_cast<long>(priority), static_cast<long>(intervalUs),
                static_cast<unsigned long>(stackSize), static_cast<long>(r));
        return;
    }
    // Stored before the task is resumed: its loop tests this handle and would leave immediately if
    // it still read RTS_INVALID_HANDLE.
    s_hBrisaTask = h;
    LOG_OWN(LOG_INFO, 0, "Starting communication thread...");
    LOG_OWN(LOG_TASK_TRACE, 0, "Starting communication thread...");
    pfSysTaskResume(h);
}

// Returns 0 when there was no task or it was stopped, and 1 when it is still running. The caller
// must not start another one after a 1.
int StopCommunicationThread(void) {
    RTS_HANDLE h = s_hBrisaTask;
    if (h == RTS_INVALID_HANDLE) return 0;
    LOG_OWN(LOG_INFO, 0, "Stopping communication thread...");
    LOG_OWN(LOG_TASK_TRACE, 0, "Stopping communication thread...");
    // The request comes before the wake-up. The other way round, the task could wake, find nothing
    // to end for and go back to sleep.
    pfSysTaskSetExit(h);
    BrisaWakeServiceCycle();
    RTS_RESULT r = pfSysTaskExit(h, kTaskExitTimeoutMs);
    int result = 0;
    if (r == 1) {
        LOG_OWN(LOG_ERROR, 0,
                "Communication thread does not exit and could not be deleted hard! After this, only a reboot of "
                "the controller can heal this situation!");
        LOG_OWN(LOG_TASK_TRACE, 0, "Communication thread stopped.(%ld-%0X)", static_cast<long>(r),
                static_cast<unsigned>(r));
        // Still running: remembered, so that the stop of the component waits for it.
        s_hLingeringTask = h;
        result = 1;
    } else {
        LOG_OWN(LOG_INFO, 0, "Communication thread stopped.(%ld-%0X)", static_cast<long>(r),
                static_cast<unsigned>(r));
        LOG_OWN(LOG_TASK_TRACE, 0, "Communication thread stopped.(%ld-%0X)", static_cast<long>(r),
                static_cast<unsigned>(r));
    }
    // Cleared even if the task still runs, which gives its loop one more reason to end once the
    // current cycle returns.
    s_hBrisaTask = RTS_INVALID_HANDLE;
    return result;
}

void RestartCommunicationThread(void) {
    kWS_CONTEXT* ctx = LoadContext();
    if (ctx == nullptr) return;
    // A task that did not end blocks the restart, so two server tasks do not run side by side.
    if (StopCommunicationThread() != 0) return;
    // Takes the values kept in the context, not the settings again: the stack size there already
    // contains its supplement.
    StartCommunicationThread(ctx->settings.TaskPriority, ctx->settings.TaskInterval, ctx->settings.StackSize);
}

// Reports 0 only after an exception in the task; a long cycle or the lack of a task still gives 1.
int BrisaThreadIsRunning(void) {
    if (bWSThreadException) return 0;
    RTS_UI32 now = pfSysTimeGetMs();
    // A start later than now; a start the task wrote meanwhile stays.
    RTS_UI32 last = nLastWSThread;
    // With a stored start of 5000 and a clock now at 3000, the start becomes 3000. The exchange
    // fails if the task has written a newer start since the load, so that one is not overwritten.
    if (!MsReached(last, now)) nLastWSThread.compare_exchange_strong(last, now);
    return 1;
}

// One service cycle. The request lock is held throughout, so SendReadyAnswers and the stop cannot
// work on the context at the same time.
void CmpBrisa_run(void) {
    if (LoadContext() == nullptr || s_bServerStopping) return;
    bool locked = BrisaEnterRequestLock();
    // The context may have gone while this cycle waited for the lock.
    kWS_CONTEXT* ctx = LoadContext();
    if (ctx != nullptr && !s_bServerStopping) {
        // Taken before the clean-up: a change announced during it gets a clean-up of its own.
        if (bToDeInit.exchange(0) != 0) ApplicationCleanup(ctx);
        // Follows the clean-up, so messages are handed out only after the sessions of the old
        // application are gone.
        MessageListFanOut(ctx);
        RequestWritableServices(ctx);
        kWS_service(ctx, 0);
        OPCUAConnectService();
    }
    BrisaLeaveRequestLock(locked);
}

int CmpBrisa_exit(void) {
    // Set before the wake-up, so that the woken task already sees it and leaves its loop.
    s_bServerStopping = 1;
    BrisaWakeServiceCycle();
    bool tasksEnded = true;
    RTS_HANDLE hTask = s_hBrisaTask;
    if (hTask != RTS_INVALID_HANDLE) {
        if (WaitForTaskEnd(hTask, kTaskExitRetries))
            s_hBrisaTask = RTS_INVALID_HANDLE;
        else
            tasksEnded = false;
    }
    // A task that StopCommunicationThread gave up on gets a second, longer wait here.
    if (s_hLingeringTask != RTS_INVALID_HANDLE) {
        if (WaitForTaskEnd(s_hLingeringTask, kTaskExitRetries))
            s_hLingeringTask = RTS_INVALID_HANDLE;
        else
            tasksEnded = false;
    }
    // Waits for a cycle still in progress, so the context is not destroyed under it.
    bool locked = BrisaEnterRequestLock();
    kWS_CONTEXT* ctx = LoadContext();
    if (ctx != nullptr) kWS_context_destroy(ctx);
    // Connects still running belong to upgrades that are gone now.
    OPCUAConnectEndAll();
    // Cleared while the lock is still held: whoever waited for it repeats the test and finds no
    // context.
    StoreContext(nullptr);
    BrisaLeaveRequestLock(locked);
    // The sessions' OPC UA tasks, told to end with their connections; a request may still need the lock.
    if (!OPCUASessionEndAll()) tasksEnded = false;
    if (tasksEnded) {
        DeleteSemaphore(&hSemRequest);
        DeleteSemaphore(&hSemSetValue);
        // The handle is taken out before the event is deleted, so a later BrisaWakeServiceCycle
        // finds nothing to set.
        RTS_HANDLE wake = s_hWake.exchange(RTS_INVALID_HANDLE);
        if (RTS_HANDLE_VALID(wake)) pfSysEventDelete(wake);
    } else {
        // A task that would not end may still wait for them; it finds no context and leaves.
        LOG_OWN(LOG_ERROR, 0, "Server task still running at exit. Semaphores are kept.");
    }
    // The caches, callback slots and message lists are emptied whether or not all tasks ended.
    ResetDataPointCache();
    ClearCallbackSlots();
    ResetMessageLists("DP_Mem_22: to deallocate %p.");
    LOG_RTS(LOG_INFO, 0, "Server exited cleanly.");
    LOG_OWN(LOG_INFO, 0, "Server exited cleanly.");
    return 0;
}
