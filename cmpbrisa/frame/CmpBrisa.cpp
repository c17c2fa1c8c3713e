// Component entry of CmpBrisa.
#include "CmpBrisa.h"

PF_CMREGISTERAPI s_pfCMRegisterAPI = nullptr;
PF_CMGETAPI s_pfCMGetAPI = nullptr;
PF_CMCALLHOOK s_pfCMCallHook = nullptr;
PF_CMREGISTERCLASS s_pfCMRegisterClass = nullptr;
PF_CMCREATEINSTANCE s_pfCMCreateInstance = nullptr;
PF_CMREGISTERAPI2 s_pfCMRegisterAPI2 = nullptr;
PF_CMGETAPI2 s_pfCMGetAPI2 = nullptr;
PF_CMDELETEINSTANCE2 s_pfCMDeleteInstance2 = nullptr;
