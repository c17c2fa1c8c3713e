// Helpers of the transport tests: the component's imports bound to the runtime program.
#ifndef CMP_TRANSPORT_UTIL_H
#define CMP_TRANSPORT_UTIL_H

#include <string>
#include <vector>

#include "CmpBrisa.h"
#include "CmpBrisaImports.h"
#include "kWS.h"

namespace kwstest {

// Tests may call this in any order and as often as they like, since the static flag lets only the
// first call assign. An import outside this list keeps the value it had, so a transport that
// starts to use another one needs a line here.
inline void BindRuntime() {
    static bool done = false;
    if (done) return;
    s_pfCMGetAPI2 = CMGetAPI2;
    s_pfCMCreateInstance = CMCreateInstance;
    s_pfCMDeleteInstance2 = CMDeleteInstance2;
    // What the transport calls, bound directly (no full import).
    pfLogAdd = &LogAdd;
    pfSysMemAllocData = &SysMemAllocData;
    pfSysMemFreeData = &SysMemFreeData;
    pfSysMemReallocData = &SysMemReallocData;
    pfSysTimeGetMs = &SysTimeGetMs;
    pfMemPoolCreateStatic = &MemPoolCreateStatic;
    pfMemPoolDelete = &MemPoolDelete;
    pfMemPoolGetBlock2 = &MemPoolGetBlock2;
    pfMemPoolAddUsedBlockToPool = &MemPoolAddUsedBlockToPool;
    pfMemPoolRemoveUsedBlockFromPool = &MemPoolRemoveUsedBlockFromPool;
    pfMemPoolPutBlock = &MemPoolPutBlock;
    pfMemPoolLock = &MemPoolLock;
    pfMemPoolUnlock = &MemPoolUnlock;
    pfSysSockHtons = &SysSockHtons;
    pfSysSockNtohs = &SysSockNtohs;
    pfSysSockInetNtoa = &SysSockInetNtoa;
    pfSysSockInetAddr = &SysSockInetAddr;
    pfSysSockGetHostName = &SysSockGetHostName;
    pfSysSockGetHostByName = &SysSockGetHostByName;
    pfSysSockFdZero = &SysSockFdZero;
    done = true;
}

// Row callback that records what the transport tells it.
struct Event {
    int reason;
    std::string data;
};
// One list for the whole test program, created on first use and never emptied here, so events of
// an earlier test stay in it until someone clears it.
inline std::vector<Event>& Events() {
    static std::vector<Event> ev;
    return ev;
}
// The bytes are copied, so an event outlives the transport's buffer. A null pointer and a length
// of zero or less both end up as an empty string.
inline int RecordingCallback(kWS_CONTEXT*, kWS_SOCKET**, int reason, SessionData*, void* data, int len) {
    Events().push_back({reason, data && len > 0 ? std::string(static_cast<char*>(data), len) : std::string()});
    return 0;
}

}  // namespace kwstest

#endif
