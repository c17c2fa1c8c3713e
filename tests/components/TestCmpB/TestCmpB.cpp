// Test component B: exports TestB_Value, imports TestA_Value of the component loaded before it.
#include "../test_component.h"

namespace {

testcmp::Frame s_frame{"TestCmpB", 0x7E570002};
int (*pfTestA_Value)(void) = nullptr;
INIT_STRUCT s_init;  // the record as the runtime filled it

int TestB_Value(void) { return 43; }

const RTS_EXPORT_ROW s_cTable[] = {{reinterpret_cast<void*>(&TestB_Value), "TestB_Value", 0, 0},
                                   {nullptr, "", 0, 0}};

RTS_RESULT ExportFunctions(void) { return s_frame.pfRegister(s_cTable, 0, CM_EXPORT_C_FUNCTIONS, s_frame.cmpId); }

RTS_RESULT ImportFunctions(void) {
    testcmp::Import(s_frame, "LogAdd", &s_frame.pfLogAdd, CM_IMPORT_OPTIONAL);
    return testcmp::Import(s_frame, "TestA_Value", &pfTestA_Value, CM_IMPORT_REQUIRED);
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    testcmp::EnterHook(s_frame, hook);
    if (hook == CH_INIT2 && s_frame.pfLogAdd) {
        // the slots the components do not use must still be callable
        void* p = nullptr;
        s_frame.pfLogAdd(0, s_frame.cmpId, LOG_INFO, 0, 0, "TestCmpB unused slots %d %d %d %d",
                         (int)s_init.pfCMGetAPI("LogAdd", &p, 0), (int)s_init.pfCMCallHook(CH_INIT2, 0, 0, 0),
                         (int)s_init.pfCMRegisterClass(s_frame.cmpId, 1),
                         (int)s_init.pfCMRegisterAPI2("x", p, 0, 0, 0));
    }
    testcmp::LeaveHook(s_frame);
    return ERR_OK;
}

}  // namespace

TESTCMP_EXPORT RTS_RESULT ComponentEntry(INIT_STRUCT* init) {
    testcmp::Entry(s_frame, init, ExportFunctions, ImportFunctions, HookFunction);
    s_init = *init;
    return ERR_OK;
}
