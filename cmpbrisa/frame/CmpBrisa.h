// Component entry of CmpBrisa: identity and the component-manager functions it keeps.
#ifndef CMPBRISA_H
#define CMPBRISA_H

#include "rts.h"

#define CMPID_CmpBrisa 0x10182042u
#define CMP_VERSION_CmpBrisa 0x03051022u

extern PF_CMREGISTERAPI s_pfCMRegisterAPI;
extern PF_CMGETAPI s_pfCMGetAPI;
extern PF_CMCALLHOOK s_pfCMCallHook;
extern PF_CMREGISTERCLASS s_pfCMRegisterClass;
extern PF_CMCREATEINSTANCE s_pfCMCreateInstance;
extern PF_CMREGISTERAPI2 s_pfCMRegisterAPI2;
extern PF_CMGETAPI2 s_pfCMGetAPI2;
extern PF_CMDELETEINSTANCE2 s_pfCMDeleteInstance2;

extern "C" RTS_RESULT ImportFunctions(void);

#endif
