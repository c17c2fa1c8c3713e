// Test component A: exports TestA_Value (C) and testa_iec (IEC), imports TestB_Value of the
// component loaded after it, and calls it again at hook 12.
#include "../test_component.h"

namespace {

testcmp::Frame s_frame{"TestCmpA", 0x7E570001};
int (*pfTestB_Value)(void) = nullptr;

int TestA_Value(void) { return 42; }

// IEC convention: one parameter block, result word written by the callee.
void testa_iec(void* block) {
    if (block) *static_cast<RTS_I32*>(block) = 7;
}

const RTS_EXPORT_ROW s_cTable[] = {{reinterpret_cast<void*>(&TestA_Value), "TestA_Value", 0, 0},
                                   {nullptr, "", 0, 0}};
const RTS_EXPORT_ROW s_iecTable[] = {{reinterpret_cast<void*>(&testa_iec), "testa_iec", 0, 0},
                                     {nullptr, "", 0, 0}};

RTS_RESULT ExportFunctions(void) {
    RTS_RESULT r = s_frame.pfRegister(s_iecTable, 0, CM_EXPORT_IEC_FUNCTIONS, s_frame.cmpId);
    if (r == ERR_OK) r = s_frame.pfRegister(s_cTable, 0, CM_EXPORT_C_FUNCTIONS, s_frame.cmpId);
    return r;
}

RTS_RESULT ImportFunctions(void) {
    testcmp::Import(s_frame, "LogAdd", &s_frame.pfLogAdd, CM_IMPORT_OPTIONAL);
    return testcmp::Import(s_frame, "TestB_Value", &pfTestB_Value, CM_IMPORT_REQUIRED);
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    testcmp::EnterHook(s_frame, hook);
    if ((hook == CH_INIT_COMM || hook == CH_EXIT) && s_frame.pfLogAdd)
        s_frame.pfLogAdd(0, s_frame.cmpId, LOG_INFO, 0, 0, "TestCmpA hook %u B=%d", hook, pfTestB_Value());
    testcmp::LeaveHook(s_frame);
    return ERR_OK;
}

}  // namespace

TESTCMP_EXPORT RTS_RESULT ComponentEntry(INIT_STRUCT* init) {
    testcmp::Entry(s_frame, init, ExportFunctions, ImportFunctions, HookFunction);
    return ERR_OK;
}
