// Runtime functions the component calls, fetched by name at ImportFunctions.
#ifndef CMPBRISA_IMPORTS_H
#define CMPBRISA_IMPORTS_H

#include "rts.h"
#include "kUA.h"

// Optional imports (NULL when the runtime or the other component does not offer them).
extern decltype(&LogAdd) pfLogAdd;
// Each pointer takes its type from the runtime header through decltype, so a call through it is
// checked against the function's own declaration, and the name is not evaluated, so the header
// line alone creates no link to the function. The pointers in this optional block can be NULL, so
// a caller tests them first, as the logger code does with pfLogAdd before each line it writes.
extern decltype(&WebServerRequestRunning) pfWebServerRequestRunning;
extern decltype(&ParameterServerGetNamespace) pfParameterServerGetNamespace;
extern decltype(&ParameterServerGetCountOfNamespaces) pfParameterServerGetCountOfNamespaces;
extern decltype(&kUA_Browse) pfkUA_Browse;
// Tested on its own, not through CmpBrisa_HasOPCUAClient: EnableLogger passes the new log handle
// through it and DisableLogger passes 0 after the log is deleted, so that the client component is
// told in both directions.
extern decltype(&kUA_Log) pfkUA_Log;
extern decltype(&kUA_UnregValue) pfkUA_UnregValue;
extern decltype(&kUA_DeleteSubscription) pfkUA_DeleteSubscription;
extern decltype(&kUA_GetValueAndTypeFromHandle) pfkUA_GetValueAndTypeFromHandle;
extern decltype(&kUA_Client_run_iterate) pfkUA_Client_run_iterate;
extern decltype(&kUA_RegValueChange) pfkUA_RegValueChange;
extern decltype(&kUA_RegValue) pfkUA_RegValue;
extern decltype(&kUA_CreateSubscription) pfkUA_CreateSubscription;
extern decltype(&kUA_Disconnect) pfkUA_Disconnect;
extern decltype(&kUA_ClearValue) pfkUA_ClearValue;
extern decltype(&kUA_SetValue) pfkUA_SetValue;
extern decltype(&kUA_GetValue) pfkUA_GetValue;
extern decltype(&kUA_Connect) pfkUA_Connect;
extern decltype(&SysParameterSettings_VerifyPassword) pfSysParameterSettings_VerifyPassword;
extern decltype(&TlsFreeContext) pfTlsFreeContext;
extern decltype(&TlsCreateContext) pfTlsCreateContext;
extern decltype(&ParameterServerCall) pfParameterServerCall;
extern decltype(&ParameterServerGetInfo) pfParameterServerGetInfo;
extern decltype(&ParameterServerSet) pfParameterServerSet;
extern decltype(&ParameterServerGet) pfParameterServerGet;
// The four log management pointers are tested one by one, since a log can be used without a
// backend call but not without pfLogCreate.
extern decltype(&LogUnregisterBackend) pfLogUnregisterBackend;
extern decltype(&LogRegisterBackend) pfLogRegisterBackend;
extern decltype(&LogDelete) pfLogDelete;
// When this is NULL, EnableLogger returns early and s_hLog keeps the value it had.
extern decltype(&LogCreate) pfLogCreate;

// Required imports.
extern decltype(&stusprintf) pfstusprintf;
// Pointers of the required block are called without a NULL test, so code that uses them must run
// after ImportFunctions has filled them.
extern decltype(&SysTaskSetExit) pfSysTaskSetExit;
extern decltype(&SysTaskGetInfo) pfSysTaskGetInfo;
extern decltype(&SysTaskEnter) pfSysTaskEnter;
extern decltype(&SysTaskWaitSleep) pfSysTaskWaitSleep;
extern decltype(&SysTaskEnd) pfSysTaskEnd;
extern decltype(&SysTaskLeave) pfSysTaskLeave;
extern decltype(&SysTaskResume) pfSysTaskResume;
extern decltype(&SysTaskExit) pfSysTaskExit;
extern decltype(&SysTaskCreate) pfSysTaskCreate;
extern decltype(&SysTaskGetCurrent) pfSysTaskGetCurrent;
extern decltype(&SysUtilCreateUUID) pfSysUtilCreateUUID;
extern decltype(&SysUtilConvStringToUTF83) pfSysUtilConvStringToUTF83;
extern decltype(&SysUtilConvUTF8ToString4) pfSysUtilConvUTF8ToString4;
extern decltype(&SysUtilConvUTF8ToWString) pfSysUtilConvUTF8ToWString;
extern decltype(&SysUtilConvWStringToUTF8) pfSysUtilConvWStringToUTF8;
extern decltype(&SysCpuCallIecFuncWithParams) pfSysCpuCallIecFuncWithParams;
// Emptying a pool needs a fixed order, shown in DeletePool: lock the pool, take a block off the
// used list, put the block back, unlock, and delete the pool last.
extern decltype(&MemPoolUnlockBlock) pfMemPoolUnlockBlock;
extern decltype(&MemPoolLockBlock) pfMemPoolLockBlock;
extern decltype(&MemPoolGetBlock2) pfMemPoolGetBlock2;
extern decltype(&MemPoolUnlock) pfMemPoolUnlock;
extern decltype(&MemPoolLock) pfMemPoolLock;
extern decltype(&MemPoolRemoveUsedBlockFromPool) pfMemPoolRemoveUsedBlockFromPool;
extern decltype(&MemPoolAddUsedBlockToPool) pfMemPoolAddUsedBlockToPool;
extern decltype(&MemPoolPutBlock) pfMemPoolPutBlock;
extern decltype(&MemPoolDelete) pfMemPoolDelete;
// The pool works in memory the caller hands over, so that memory has to live as long as the pool;
// the two registries use static arrays for this.
extern decltype(&MemPoolCreateStatic) pfMemPoolCreateStatic;
extern decltype(&CMUtlwstrncmp) pfCMUtlwstrncmp;
extern decltype(&CMUtlwstrcmp) pfCMUtlwstrcmp;
extern decltype(&CMUtlStrIStr) pfCMUtlStrIStr;
extern decltype(&CMUtlSafeStrCat) pfCMUtlSafeStrCat;
extern decltype(&CMUtlwstrlen) pfCMUtlwstrlen;
extern decltype(&CMUtlSafeStrNCpy) pfCMUtlSafeStrNCpy;
extern decltype(&CMUtlwstrcpy) pfCMUtlwstrcpy;
extern decltype(&CMUtlStrICmp) pfCMUtlStrICmp;
// The length leaves out the terminator, so a caller that sizes a buffer adds one: a text of 9
// characters needs 10 bytes.
extern decltype(&CMUtlStrLen) pfCMUtlStrLen;
extern decltype(&CMUtlSafeStrCpy) pfCMUtlSafeStrCpy;
extern decltype(&CMUtlStrNICmp) pfCMUtlStrNICmp;
extern decltype(&SysMemReallocData) pfSysMemReallocData;
// Takes the component tag as well as the pointer; the registry code passes CMPBRISA_TAG for
// parameter values and for the array that holds them.
extern decltype(&SysMemFreeData) pfSysMemFreeData;
extern decltype(&SysMemAllocData) pfSysMemAllocData;
extern decltype(&SettgRemoveKey) pfSettgRemoveKey;
extern decltype(&SettgSetStringValue) pfSettgSetStringValue;
// The length argument is a pointer: it carries the buffer size in, so it has to be set again
// before each read.
extern decltype(&SettgGetStringValue) pfSettgGetStringValue;
extern decltype(&SettgSetIntValue) pfSettgSetIntValue;
// The fourth argument is the default for a missing key; the local variable is often preset to the
// same value, so that it is defined whatever the call returns.
extern decltype(&SettgGetIntValue) pfSettgGetIntValue;
extern decltype(&EventUnregisterCallbackFunction) pfEventUnregisterCallbackFunction;
extern decltype(&EventRegisterCallbackFunction) pfEventRegisterCallbackFunction;
extern decltype(&EventOpen) pfEventOpen;
extern decltype(&IecVarAccGetNodeType) pfIecVarAccGetNodeType;
extern decltype(&IecVarAccGetNodeFullPath) pfIecVarAccGetNodeFullPath;
extern decltype(&IecVarAccGetTypeName) pfIecVarAccGetTypeName;
// Type table (the diagnostic type dump only; optional).
extern decltype(&IecVarAccGetNumOfTypes) pfIecVarAccGetNumOfTypes;
// The type table pointers stand among the required ones but may be NULL, so the type dump has to
// test them before use.
extern decltype(&IecVarAccGetTypeNodeByIndex) pfIecVarAccGetTypeNodeByIndex;
extern decltype(&IecVarAccGetTypeClassFromType) pfIecVarAccGetTypeClassFromType;
extern decltype(&IecVarAccGetEnumValues) pfIecVarAccGetEnumValues;
extern decltype(&IecVarAccBrowseGetNext) pfIecVarAccBrowseGetNext;
extern decltype(&IecVarAccBrowseDown) pfIecVarAccBrowseDown;
extern decltype(&IecVarAccBrowseGetRoot) pfIecVarAccBrowseGetRoot;
extern decltype(&IecVarAccExitVarInfo) pfIecVarAccExitVarInfo;
extern decltype(&IecVarAccInitVarInfo) pfIecVarAccInitVarInfo;
extern decltype(&IecVarAccGetClientOffset) pfIecVarAccGetClientOffset;
extern decltype(&IecVarAccGetAccessRights) pfIecVarAccGetAccessRights;
extern decltype(&IecVarAccGetNodeName) pfIecVarAccGetNodeName;
extern decltype(&IecVarAccGetTypeDesc) pfIecVarAccGetTypeDesc;
extern decltype(&IecVarAccGetTypeNode) pfIecVarAccGetTypeNode;
extern decltype(&IecVarAccGetTypeNode3) pfIecVarAccGetTypeNode3;
extern decltype(&IecVarAccSetValue3) pfIecVarAccSetValue3;
extern decltype(&IecVarAccGetValue3) pfIecVarAccGetValue3;
extern decltype(&IecVarAccGetTypeClass3) pfIecVarAccGetTypeClass3;
extern decltype(&IecVarAccGetSize3) pfIecVarAccGetSize3;
extern decltype(&IecVarAccGetNode3) pfIecVarAccGetNode3;
extern decltype(&IecVarAccGetTypeClass) pfIecVarAccGetTypeClass;
extern decltype(&IecVarAccGetSize) pfIecVarAccGetSize;
extern decltype(&IecVarAccGetFirstInterface) pfIecVarAccGetFirstInterface;
extern decltype(&SysSemLeave) pfSysSemLeave;
extern decltype(&SysSemEnter) pfSysSemEnter;
extern decltype(&SysSemDelete) pfSysSemDelete;
extern decltype(&SysSemCreate) pfSysSemCreate;
extern decltype(&SysEventCreate) pfSysEventCreate;
extern decltype(&SysEventDelete) pfSysEventDelete;
extern decltype(&SysEventSet) pfSysEventSet;
extern decltype(&SysEventWait) pfSysEventWait;
extern decltype(&SysTimeGetMs) pfSysTimeGetMs;
extern decltype(&SysSockInetNtoa) pfSysSockInetNtoa;
extern decltype(&SysSockGetHostName) pfSysSockGetHostName;
extern decltype(&SysSockFdZero) pfSysSockFdZero;
extern decltype(&SysSockNtohs) pfSysSockNtohs;
// Reports through the return code and through the address it writes; AddLocalClient checks both
// before it accepts a text.
extern decltype(&SysSockInetAddr) pfSysSockInetAddr;
extern decltype(&SysSockGetHostByName) pfSysSockGetHostByName;
extern decltype(&SysSockHtons) pfSysSockHtons;

// The ParameterServer and the OPC UA client component count only as whole groups.
bool CmpBrisa_HasParameterServer();
// A component that offers only part of its functions is treated as absent, so code that needs
// several of them asks here once and not pointer by pointer.
bool CmpBrisa_HasOPCUAClient();

#endif
