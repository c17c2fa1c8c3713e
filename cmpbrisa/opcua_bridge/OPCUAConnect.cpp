// The OPC UA connect of a "kWSOPCUA" upgrade runs on a task of its own: the service cycle goes on
// serving the other connections and answers the upgrade once the connect has ended.
#include "OPCUABridge.h"

#include <string.h>

namespace {

struct ConnectJob {
    char url[sizeof(OPCUAConnectionBlock::url)];
    char user[sizeof(OPCUAConnectionBlock::user)];
    char password[sizeof(OPCUAConnectionBlock::password)];
    KUA_CLIENTSTATE_CALLBACK stateCallback;
    KUA_INACTIVITY_CALLBACK inactivityCallback;
    RTS_HANDLE hTask;
    kWS_SOCKET* kws;    // the upgrade waiting for this connect; null once it was given up
    RTS_INTPTR result;  // kUA_Connect's result, written by the task
    RTS_UI32 done;      // 1 once the task wrote the result
    ConnectJob* next;
};

// Every job, touched under hSemRequest only; a running task touches its result and done alone.
ConnectJob* s_jobs = nullptr;
// Upper bound of the wait for a connect still running at the stop (the connect itself is bounded
// by the client component's ConnectTimeout, at most 10 s, and a CreateSession under way at that
// bound by the 10 s response time-out).
const RTS_UI32 kEndWaitMs = 25000;

// The client component's ConnectTimeout, read as it reads it: 1 to 10000 ms, else 5000.
const RTS_I32 kDefaultConnectTimeoutMs = 5000;
const RTS_I32 kMaxConnectTimeoutMs = 10000;
// What a connect may take beyond its ConnectTimeout: the close of a session it made, the disconnect.
const RTS_I32 kConnectMarginMs = 2000;

void Wipe(char* text, size_t size) {
    volatile char* p = text;
    for (size_t i = 0; i < size; i++) p[i] = 0;
}

void ConnectTask(SYS_TASK_PARAM* param) {
    ConnectJob* job = static_cast<ConnectJob*>(param->pParam);
    pfSysTaskEnter(param->hTask);
    RTS_INTPTR h = pfkUA_Connect(job->url, job->user, job->password, job->stateCallback, job->inactivityCallback);
    Wipe(job->password, sizeof(job->password));
    __atomic_store_n(&job->result, h, __ATOMIC_RELAXED);
    // The job may be freed from here on.
    __atomic_store_n(&job->done, 1u, __ATOMIC_RELEASE);
    pfSysTaskLeave(param->hTask);
    pfSysTaskEnd(param->hTask, 0);
}

bool Done(const ConnectJob* job) { return __atomic_load_n(&job->done, __ATOMIC_ACQUIRE) != 0; }

void Unlink(ConnectJob* job) {
    for (ConnectJob** p = &s_jobs; *p != nullptr; p = &(*p)->next) {
        if (*p == job) {
            *p = job->next;
            return;
        }
    }
}

// Ends a job whose task has finished (or does within waitMs): the task is joined, the job freed.
// Returns the client handle it made (-1 none); false when the task is still running.
bool Reap(ConnectJob* job, RTS_UI32 waitMs, RTS_INTPTR* handle) {
    if (pfSysTaskExit(job->hTask, waitMs) != ERR_OK || !Done(job)) return false;
    Unlink(job);
    *handle = job->result;
    Wipe(job->user, sizeof(job->user));
    pfSysMemFreeData("CmpBrisa", job);
    return true;
}

bool IsClient(RTS_INTPTR h) { return h != 0 && h != -1; }

void Disconnect(RTS_INTPTR h) {
    if (IsClient(h) && pfkUA_Disconnect != nullptr) pfkUA_Disconnect(h);
}

ConnectJob* JobOf(const kWS_SOCKET* kws) {
    for (ConnectJob* j = s_jobs; j != nullptr; j = j->next)
        if (j->kws == kws) return j;
    return nullptr;
}

}  // namespace

int OPCUAConnectBoundS(void) {
    RTS_I32 ms = kDefaultConnectTimeoutMs;
    if (pfSettgGetIntValue != nullptr)
        pfSettgGetIntValue("CmpKorvelOPCUAClient", "ConnectTimeout", &ms, kDefaultConnectTimeoutMs, 0);
    if (ms <= 0 || ms > kMaxConnectTimeoutMs) ms = kDefaultConnectTimeoutMs;
    return static_cast<int>((ms + kConnectMarginMs + 999) / 1000);
}

int OPCUAConnectStart(kWS_CONTEXT* context, kWS_SOCKET* kws, KUA_CLIENTSTATE_CALLBACK stateCallback,
                      KUA_INACTIVITY_CALLBACK inactivityCallback) {
    RTS_RESULT r = ERR_OK;
    ConnectJob* job = static_cast<ConnectJob*>(pfSysMemAllocData("CmpBrisa", sizeof(ConnectJob), &r));
    if (job == nullptr || r != ERR_OK) {
        if (job != nullptr) pfSysMemFreeData("CmpBrisa", job);
        BrisaLog(LOG_ERROR, "No memory for the OPC UA connect of %s.", kws->opcua.url);
        return -1;
    }
    memset(job, 0, sizeof(*job));
    memcpy(job->url, kws->opcua.url, sizeof(job->url));
    memcpy(job->user, kws->opcua.user, sizeof(job->user));
    memcpy(job->password, kws->opcua.password, sizeof(job->password));
    job->url[sizeof(job->url) - 1] = '\0';
    job->user[sizeof(job->user) - 1] = '\0';
    job->password[sizeof(job->password) - 1] = '\0';
    job->stateCallback = stateCallback;
    job->inactivityCallback = inactivityCallback;
    job->kws = kws;
    job->result = -1;
    const kWS_SERVER_SETTINGS& s = context->settings;
    RTS_UI32 priority = s.TaskPriority > 255 ? 255 : s.TaskPriority;
    job->hTask = pfSysTaskCreate("BrisaOPCUAConnect", ConnectTask, job, priority, 0, s.StackSize, nullptr, &r);
    if (job->hTask == RTS_INVALID_HANDLE || r != ERR_OK) {
        BrisaLog(LOG_ERROR, "The OPC UA connect of %s could not be started.(%ld)", kws->opcua.url, static_cast<long>(r));
        Wipe(job->password, sizeof(job->password));
        Wipe(job->user, sizeof(job->user));
        pfSysMemFreeData("CmpBrisa", job);
        return -1;
    }
    job->next = s_jobs;
    s_jobs = job;
    pfSysTaskResume(job->hTask);
    return 0;
}

int OPCUAConnectPoll(kWS_SOCKET* kws, RTS_INTPTR* handle) {
    *handle = -1;
    ConnectJob* job = JobOf(kws);
    if (job == nullptr) return 0;
    return Done(job) && Reap(job, kEndWaitMs, handle) ? 0 : 1;
}

void OPCUAConnectAbandon(kWS_SOCKET* kws) {
    for (ConnectJob* j = s_jobs; j != nullptr; j = j->next)
        if (j->kws == kws) j->kws = nullptr;
}

void OPCUAConnectService(void) {
    OPCUASessionReap();
    ConnectJob* j = s_jobs;
    while (j != nullptr) {
        ConnectJob* next = j->next;
        RTS_INTPTR h = -1;
        // A connect whose upgrade was given up: its client goes as soon as it is made.
        if (j->kws == nullptr && Done(j) && Reap(j, kEndWaitMs, &h)) Disconnect(h);
        j = next;
    }
}

void OPCUAConnectEndAll(void) {
    ConnectJob* j = s_jobs;
    while (j != nullptr) {
        ConnectJob* next = j->next;
        RTS_INTPTR h = -1;
        if (Reap(j, kEndWaitMs, &h))
            Disconnect(h);
        else
            BrisaLog(LOG_ERROR, "The OPC UA connect of %s did not end.", j->url);  // its job stays allocated
        j = next;
    }
}
