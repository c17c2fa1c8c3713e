// Test component Hang: its first call of the hook given by [TestCmpHang] Hook= (default 20, the
// communication cycle; 0 none) does not return; it waits for a byte on a pipe that nothing writes.
// With Task=1 its task "TestHangTask", started at hook 6, waits so and never looks at its exit flag.
// The exported TestHang_Release writes a byte (for tests that must end a wait themselves).
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "../test_component.h"

namespace {

testcmp::Frame s_frame{"TestCmpHang", 0x7E570004};
decltype(&SettgGetIntValue) pfSettgGetIntValue = nullptr;
decltype(&SysTaskCreate) pfSysTaskCreate = nullptr;
decltype(&SysTaskResume) pfSysTaskResume = nullptr;
RTS_I32 s_hook = CH_COMM_CYCLE;
RTS_I32 s_task = 0;
bool s_held = false;

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe(fd) != 0) fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
} s_pipe;

void TestHang_Release(void) {
    const char c = 1;
    ssize_t r = write(s_pipe.fd[1], &c, 1);
    (void)r;
}

void Hold(const char* what) {
    if (s_frame.pfLogAdd) s_frame.pfLogAdd(0, s_frame.cmpId, LOG_INFO, 0, 0, "TestCmpHang holds %s", what);
    char c;
    while (read(s_pipe.fd[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (s_frame.pfLogAdd) s_frame.pfLogAdd(0, s_frame.cmpId, LOG_INFO, 0, 0, "TestCmpHang released");
}

void HangTask(SYS_TASK_PARAM*) { Hold("its task"); }

void StartTask() {
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = pfSysTaskCreate("TestHangTask", HangTask, nullptr, 0, 0, 0, nullptr, &r);
    if (r == ERR_OK) pfSysTaskResume(h);
}

const RTS_EXPORT_ROW s_cTable[] = {{reinterpret_cast<void*>(&TestHang_Release), "TestHang_Release", 0, 0},
                                   {nullptr, "", 0, 0}};

RTS_RESULT ExportFunctions(void) { return s_frame.pfRegister(s_cTable, 0, CM_EXPORT_C_FUNCTIONS, s_frame.cmpId); }

RTS_RESULT ImportFunctions(void) {
    testcmp::Import(s_frame, "LogAdd", &s_frame.pfLogAdd, CM_IMPORT_OPTIONAL);
    RTS_RESULT r = testcmp::Import(s_frame, "SettgGetIntValue", &pfSettgGetIntValue, CM_IMPORT_REQUIRED);
    if (r != ERR_OK) return r;
    pfSettgGetIntValue("TestCmpHang", "Hook", &s_hook, CH_COMM_CYCLE, 0);
    pfSettgGetIntValue("TestCmpHang", "Task", &s_task, 0, 0);
    if ((r = testcmp::Import(s_frame, "SysTaskCreate", &pfSysTaskCreate, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    return testcmp::Import(s_frame, "SysTaskResume", &pfSysTaskResume, CM_IMPORT_REQUIRED);
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    testcmp::EnterHook(s_frame, hook);
    if (hook == CH_INIT_COMM && s_task) StartTask();
    if ((RTS_I32)hook == s_hook && !s_held) {
        s_held = true;
        char what[24];
        std::snprintf(what, sizeof what, "hook %u", (unsigned)hook);
        Hold(what);
    }
    testcmp::LeaveHook(s_frame);
    return ERR_OK;
}

}  // namespace

TESTCMP_EXPORT RTS_RESULT ComponentEntry(INIT_STRUCT* init) {
    testcmp::Entry(s_frame, init, ExportFunctions, ImportFunctions, HookFunction);
    return ERR_OK;
}
