// Shared frame of the component manager's test components: entry, hook bookkeeping, log lines
// "<name> hook <n>" and a summary at hook 12.
#ifndef TEST_COMPONENT_H
#define TEST_COMPONENT_H

#include <atomic>

#include "rts.h"

#define TESTCMP_EXPORT extern "C" __attribute__((visibility("default")))

namespace testcmp {

struct Frame {
    const char* name;
    RTS_UI32 cmpId;
    PF_CMREGISTERAPI pfRegister = nullptr;
    PF_CMGETAPI2 pfGetApi = nullptr;
    decltype(&LogAdd) pfLogAdd = nullptr;
    std::atomic<int> inHook{0};
    int overlap = 0;
    int cycles = 0;
    int early = 0;  // hook 20 before hook 6
    int initDone = 0;
    int exited = 0;
    int late = 0;  // any hook after hook 12
};

template <typename F>
RTS_RESULT Import(Frame& f, const char* name, F* pf, RTS_UI32 flags) {
    void* p = nullptr;
    RTS_RESULT r = f.pfGetApi(name, &p, flags, 0, 0);
    if (r == ERR_OK) *pf = reinterpret_cast<F>(p);
    return r;
}

inline void Entry(Frame& f, INIT_STRUCT* init, PF_EXPORTFUNCTIONS exp, PF_IMPORTFUNCTIONS imp,
                  PF_HOOKFUNCTION hook) {
    init->cmpId = f.cmpId;
    init->pfExportFunctions = exp;
    init->pfImportFunctions = imp;
    init->pfHookFunction = hook;
    f.pfRegister = init->pfCMRegisterAPI;
    f.pfGetApi = init->pfCMGetAPI2;
}

// Bookkeeping common to every hook; returns false when the hook must not be handled.
inline bool EnterHook(Frame& f, RTS_UI32 hook) {
    if (f.inHook.fetch_add(1) != 0) f.overlap = 1;
    if (f.exited) f.late = 1;
    if (hook == CH_COMM_CYCLE) {
        if (!f.initDone) f.early = 1;
        if (f.cycles++ == 0 && f.pfLogAdd) f.pfLogAdd(0, f.cmpId, LOG_INFO, 0, 0, "%s hook %u", f.name, hook);
        return true;
    }
    if (f.pfLogAdd) f.pfLogAdd(0, f.cmpId, LOG_INFO, 0, 0, "%s hook %u", f.name, hook);
    if (hook == CH_INIT_COMM) f.initDone = 1;
    if (hook == CH_EXIT) {
        f.exited = 1;
        if (f.pfLogAdd)
            f.pfLogAdd(0, f.cmpId, LOG_INFO, 0, 0, "%s summary cycles>0=%d early=%d overlap=%d", f.name,
                       f.cycles > 0, f.early, f.overlap);
    }
    return true;
}

inline void LeaveHook(Frame& f) { f.inHook.fetch_sub(1); }

}  // namespace testcmp

#endif
