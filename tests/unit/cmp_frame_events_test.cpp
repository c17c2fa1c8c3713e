// Application events and hooks of the component frame, called as the runtime calls them.
#include <gtest/gtest.h>

#include <string>

#include "Brisa.h"
#include "CmpBrisa.h"
#include "CmpBrisaImports.h"
#include "host.h"

namespace {

// The EventParam lives on this stack frame, so the handler may use it only until the call returns;
// events raised without data pass a null param.
void Raise(RTS_UI32 id, void* param = nullptr) {
    EventParam e{id, param};
    EventCallbackFunction(&e);
}

// Both the component id and the whole text must match, so a longer line containing the text does
// not count.
bool Logged(const std::string& text) {
    for (const host::LogEntry& e : host::LogSnapshot())
        if (e.cmpId == CMPID_CmpBrisa && e.text == text) return true;
    return false;
}

TEST(FrameEvents, PrepareDownloadCountsOnlyAfterTheFirstCommunicationCycle) {
    bFirtsCommCycle = 0;
    bToDeInit = 0;
    // The value only marks the slot as occupied, so that a later zero shows it was cleared.
    sgCallbackFctLogin.pfCode = 0x1234;
    Raise(EVT_PrepareDownload);
    EXPECT_EQ(bToDeInit.load(), 0u);
    EXPECT_EQ(sgCallbackFctLogin.pfCode, 0x1234u);
    // Without a server task and without a transport context, hook 20 runs an empty cycle.
    EXPECT_EQ(HookFunction(CH_COMM_CYCLE, 0, 0), ERR_OK);
    EXPECT_EQ(bFirtsCommCycle.load(), 1u);
    // The same event as before now takes effect, because the cycle above set bFirtsCommCycle to 1.
    Raise(EVT_PrepareDownload);
    EXPECT_EQ(bToDeInit.load(), 1u);
    EXPECT_EQ(sgCallbackFctLogin.pfCode, 0u);
    bToDeInit = 0;
}

TEST(FrameEvents, WhichEventsAskForTheCleanUp) {
    // The deinit column drives both checks: 1 expects the flag raised and pfCode cleared to 0,
    // while 0 expects the flag at 0 and pfCode still 0x1234.
    const struct {
        RTS_UI32 id;
        RTS_UI32 deinit;
    } cases[] = {{EVT_PrepareOnlineChange, 1}, {EVT_PrepareDelete, 1}, {EVT_OnlineChangeDone, 0},
                 {EVT_DownloadDone, 0},       {EVT_DeleteDone, 0},    {0x12345, 0}};
    for (const auto& c : cases) {
        // Set up again on each pass, since a case such as EVT_PrepareDelete leaves the flag at 1
        // and the slot empty, which would fail the EVT_OnlineChangeDone case after it.
        bToDeInit = 0;
        sgCallbackFctLogin.dwInstance = 3;
        sgCallbackFctLogin.pfCode = 0x1234;
        Raise(c.id);
        EXPECT_EQ(bToDeInit.load(), c.deinit) << std::hex << c.id;
        // What the old program registered goes at the event itself.
        EXPECT_EQ(sgCallbackFctLogin.pfCode, c.deinit ? 0u : 0x1234u) << std::hex << c.id;
    }
    bToDeInit = 0;
    ClearCallbackSlots();
}

TEST(FrameEvents, StateChangeKeepsTheApplicationState) {
    nAppState = 0;
    APPLICATION_INFO app{"App", AS_RUN};
    EVTPARAM_AppStateChanged withApp{&app};
    Raise(EVT_AppStateChanged, &withApp);
    EXPECT_EQ(nAppState.load(), static_cast<RTS_UI32>(AS_RUN));
    // Neither a null application nor a null parameter may overwrite the state stored by the first
    // event.
    EVTPARAM_AppStateChanged noApp{nullptr};
    Raise(EVT_AppStateChanged, &noApp);
    Raise(EVT_AppStateChanged, nullptr);
    EXPECT_EQ(nAppState.load(), static_cast<RTS_UI32>(AS_RUN));
    nAppState = 0;
}

TEST(FrameEvents, ApplicationExceptionLines) {
    auto saved = pfLogAdd;
    // Routes the handler's output to LogAdd so that Logged can find it; the saved pointer goes
    // back once the events are raised.
    pfLogAdd = &LogAdd;
    APPLICATION_INFO app{"PlcApp", AS_RUN};
    EVTPARAM_AppException withApp{&app, 17};
    EVTPARAM_AppException noApp{nullptr, 18};
    Raise(EVT_AppException, &withApp);
    Raise(EVT_AppException, &noApp);
    Raise(EVT_AppException, nullptr);
    pfLogAdd = saved;
    EXPECT_TRUE(Logged("Application Exception.(Code: 17, App: PlcApp)"));
    EXPECT_TRUE(Logged("Application Exception.(Code: 18, App: ?\?)"));
    EXPECT_TRUE(Logged("Application Exception."));
}

TEST(FrameHooks, EveryHookAnswersZero) {
    // Hook 20 is left out here, as the first test covers it with its communication cycle.
    for (RTS_UI32 hook : {0u, 1u, 5u, 7u, 13u, 19u, 21u, 999u}) EXPECT_EQ(HookFunction(hook, 1, 2), ERR_OK) << hook;
}

TEST(FrameEntry, ExportWithoutRegistrationFunction) {
    auto saved = s_pfCMRegisterAPI;
    // The pointer is global, so it is restored after the call for whatever runs next.
    s_pfCMRegisterAPI = nullptr;
    EXPECT_EQ(ExportFunctions(), ERR_NO_REGISTRATION);
    s_pfCMRegisterAPI = saved;
    EXPECT_EQ(CmpGetVersion(), 0x03051022u);
    EXPECT_EQ(DeleteInstance(nullptr), ERR_NO_CLASSES);
    EXPECT_EQ(CreateInstance(309, nullptr), nullptr);
}

}  // namespace
