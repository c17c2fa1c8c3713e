// Start and stop of the server task, with a runtime whose task services are replaced, so
// that a task which does not end can be had.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "CmpBrisa.h"
#include "CmpBrisaImports.h"

namespace {

// Drives the start, stop and restart of the communication task without creating a real one. The
// fixture points the runtime's function pointers at local functions: creation counts itself and
// hands out kTask, log calls collect in g_lines, and g_exitResult decides what the exit call
// reports. The tests then check the task handle, the return value and the captured lines. This
// state is global, so SetUp resets it before a test and TearDown puts the saved pointers back.
const RTS_HANDLE kTask = static_cast<RTS_HANDLE>(0x5A5A01);

std::vector<std::pair<RTS_UI32, std::string>> g_lines;
RTS_RESULT g_exitResult = ERR_OK;
int g_creates = 0;

// Keeps the class id with the formatted text; vsnprintf cuts a message after 511 characters, so an
// expected text must be shorter than that.
RTS_RESULT CaptureLog(RTS_HANDLE, RTS_UI32, RTS_UI32 classId, RTS_RESULT, RTS_UI32, const char* pszInfo, ...) {
    char text[512];
    va_list ap;
    va_start(ap, pszInfo);
    std::vsnprintf(text, sizeof(text), pszInfo, ap);
    va_end(ap);
    g_lines.emplace_back(classId, text);
    return ERR_OK;
}

// Reports success both ways, through pResult and the returned handle. The task function is never
// called, so no thread runs behind kTask.
RTS_HANDLE FakeCreate(const char*, SYS_TASK_FUNCTION, void*, RTS_UI32, RTS_UI32, RTS_UI32, SYS_TASK_EXCEPTION_HANDLER,
                      RTS_RESULT* pResult) {
    ++g_creates;
    *pResult = ERR_OK;
    return kTask;
}
RTS_RESULT FakeOk(RTS_HANDLE) { return ERR_OK; }
// Reads g_exitResult at the time of the call, so a test can start the task normally and choose the
// outcome of the stop afterwards.
RTS_RESULT FakeExit(RTS_HANDLE, RTS_UI32) { return g_exitResult; }

class FrameTask : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the assignments below, or TearDown would restore the replacements. The
        // values follow the member order of saved_.
        saved_ = {pfLogAdd, pfSysTaskCreate, pfSysTaskResume, pfSysTaskSetExit, pfSysTaskExit};
        pfLogAdd = CaptureLog;
        pfSysTaskCreate = FakeCreate;
        pfSysTaskResume = FakeOk;
        pfSysTaskSetExit = FakeOk;
        pfSysTaskExit = FakeExit;
        g_lines.clear();
        g_creates = 0;
        g_exitResult = ERR_OK;
    }
    void TearDown() override {
        pfLogAdd = saved_.log;
        pfSysTaskCreate = saved_.create;
        pfSysTaskResume = saved_.resume;
        pfSysTaskSetExit = saved_.setExit;
        pfSysTaskExit = saved_.exit;
    }
    int Count(RTS_UI32 classId, const std::string& text) const {
        int n = 0;
        for (const auto& l : g_lines) n += (l.first == classId && l.second == text) ? 1 : 0;
        return n;
    }

private:
    struct {
        decltype(pfLogAdd) log;
        decltype(pfSysTaskCreate) create;
        decltype(pfSysTaskResume) resume;
        decltype(pfSysTaskSetExit) setExit;
        decltype(pfSysTaskExit) exit;
    } saved_;
};

TEST_F(FrameTask, StopWithoutTaskDoesNothing) {
    // Holds in any test order within one process because the two tests that start a task also
    // check that its stop leaves the handle invalid.
    ASSERT_EQ(GetBrisaTaskHandle(), RTS_INVALID_HANDLE);
    EXPECT_EQ(StopCommunicationThread(), 0);
    EXPECT_TRUE(g_lines.empty());
    // Without a transport context a restart does nothing either.
    RestartCommunicationThread();
    EXPECT_EQ(g_creates, 0);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(FrameTask, StopOfATaskThatEnds) {
    StartCommunicationThread(80, 10000, 0x40000);
    ASSERT_EQ(GetBrisaTaskHandle(), kTask);
    EXPECT_EQ(Count(LOG_INFO, "Starting communication thread..."), 1);
    EXPECT_EQ(Count(LOG_TASK_TRACE, "Starting communication thread..."), 1);
    g_lines.clear();
    EXPECT_EQ(StopCommunicationThread(), 0);
    EXPECT_EQ(GetBrisaTaskHandle(), RTS_INVALID_HANDLE);
    const std::vector<std::pair<RTS_UI32, std::string>> expected = {
        {LOG_INFO, "Stopping communication thread..."},
        {LOG_TASK_TRACE, "Stopping communication thread..."},
        {LOG_INFO, "Communication thread stopped.(0-0)"},
        {LOG_TASK_TRACE, "Communication thread stopped.(0-0)"},
    };
    // Compares order, number, class and text at once: the stop logs its messages under LOG_INFO
    // and again under LOG_TASK_TRACE.
    EXPECT_EQ(g_lines, expected);
}

TEST_F(FrameTask, StopOfATaskThatDoesNotEnd) {
    StartCommunicationThread(80, 10000, 0x40000);
    ASSERT_EQ(GetBrisaTaskHandle(), kTask);
    g_lines.clear();
    // From here the exit call fails. The stop passes the 1 on and still drops the handle; an error
    // line takes the place of the LOG_INFO end line, while the trace line is written with (1-1).
    g_exitResult = 1;
    EXPECT_EQ(StopCommunicationThread(), 1);
    EXPECT_EQ(GetBrisaTaskHandle(), RTS_INVALID_HANDLE);
    const std::vector<std::pair<RTS_UI32, std::string>> expected = {
        {LOG_INFO, "Stopping communication thread..."},
        {LOG_TASK_TRACE, "Stopping communication thread..."},
        {LOG_ERROR,
         "Communication thread does not exit and could not be deleted hard! After this, only a reboot of the "
         "controller can heal this situation!"},
        {LOG_TASK_TRACE, "Communication thread stopped.(1-1)"},
    };
    EXPECT_EQ(g_lines, expected);
}

}  // namespace
