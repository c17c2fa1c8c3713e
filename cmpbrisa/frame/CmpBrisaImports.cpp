// Import of the runtime functions by name.
#include "CmpBrisaImports.h"
#include "CmpBrisa.h"

// Binds the runtime's functions to typed global pointers through which the rest of the component
// calls them. ImportFunctions asks the component manager for each one by name, using the lookup
// function that ComponentEntry stored, so ComponentEntry has to come first. Optional functions are
// fetched first and may stay null; two groups of them are then kept whole or dropped whole. The
// required ones follow, and the first that is missing ends the import with its error. The two
// CmpBrisa_Has functions tell callers, and ImportFunctions itself, whether a group is complete.
decltype(&LogAdd) pfLogAdd = nullptr;
// Optional and in no group, so a caller has to test this pointer itself.
decltype(&WebServerRequestRunning) pfWebServerRequestRunning = nullptr;
// Belongs with the next pointer and the four from pfParameterServerCall to pfParameterServerGet:
// after ImportFunctions has sorted the groups, these six are either all set or all null.
decltype(&ParameterServerGetNamespace) pfParameterServerGetNamespace = nullptr;
decltype(&ParameterServerGetCountOfNamespaces) pfParameterServerGetCountOfNamespaces = nullptr;
// From here to pfkUA_Connect stand the 13 functions of the OPC UA client. They too are kept or
// dropped together, so after the import one test through CmpBrisa_HasOPCUAClient covers them all.
decltype(&kUA_Browse) pfkUA_Browse = nullptr;
decltype(&kUA_Log) pfkUA_Log = nullptr;
decltype(&kUA_UnregValue) pfkUA_UnregValue = nullptr;
decltype(&kUA_GetValueAndTypeFromHandle) pfkUA_GetValueAndTypeFromHandle = nullptr;
decltype(&kUA_Client_run_iterate) pfkUA_Client_run_iterate = nullptr;
decltype(&kUA_RegValueChange) pfkUA_RegValueChange = nullptr;
decltype(&kUA_RegValue) pfkUA_RegValue = nullptr;
decltype(&kUA_CreateSubscription) pfkUA_CreateSubscription = nullptr;
decltype(&kUA_Disconnect) pfkUA_Disconnect = nullptr;
decltype(&kUA_ClearValue) pfkUA_ClearValue = nullptr;
decltype(&kUA_SetValue) pfkUA_SetValue = nullptr;
decltype(&kUA_GetValue) pfkUA_GetValue = nullptr;
decltype(&kUA_Connect) pfkUA_Connect = nullptr;
// Optional on its own: null means the runtime offers no such password check.
decltype(&SysParameterSettings_VerifyPassword) pfSysParameterSettings_VerifyPassword = nullptr;
// This pair is not treated as a group. One may be found without the other, so each needs its own
// test before use.
decltype(&TlsFreeContext) pfTlsFreeContext = nullptr;
decltype(&TlsCreateContext) pfTlsCreateContext = nullptr;
// Second part of the parameter server group; it stands apart from the first two pointers only
// because the definitions keep the order of the imports.
decltype(&ParameterServerCall) pfParameterServerCall = nullptr;
decltype(&ParameterServerGetInfo) pfParameterServerGetInfo = nullptr;
decltype(&ParameterServerSet) pfParameterServerSet = nullptr;
decltype(&ParameterServerGet) pfParameterServerGet = nullptr;
// The last optional pointers. Like pfLogAdd they are bound one by one, and finding one says
// nothing about the others.
decltype(&LogUnregisterBackend) pfLogUnregisterBackend = nullptr;
decltype(&LogRegisterBackend) pfLogRegisterBackend = nullptr;
decltype(&LogDelete) pfLogDelete = nullptr;
decltype(&LogCreate) pfLogCreate = nullptr;
// From here on every pointer is required: once ImportFunctions has returned ERR_OK, these can be
// called without a null test.
decltype(&stusprintf) pfstusprintf = nullptr;
// Task control. CommCycle in the frame uses pfSysTaskGetInfo and pfSysTaskResume to watch over the
// server task.
decltype(&SysTaskSetExit) pfSysTaskSetExit = nullptr;
decltype(&SysTaskGetInfo) pfSysTaskGetInfo = nullptr;
decltype(&SysTaskEnter) pfSysTaskEnter = nullptr;
decltype(&SysTaskWaitSleep) pfSysTaskWaitSleep = nullptr;
decltype(&SysTaskEnd) pfSysTaskEnd = nullptr;
decltype(&SysTaskLeave) pfSysTaskLeave = nullptr;
decltype(&SysTaskResume) pfSysTaskResume = nullptr;
decltype(&SysTaskExit) pfSysTaskExit = nullptr;
decltype(&SysTaskCreate) pfSysTaskCreate = nullptr;
decltype(&SysTaskGetCurrent) pfSysTaskGetCurrent = nullptr;
decltype(&SysUtilCreateUUID) pfSysUtilCreateUUID = nullptr;
// The digits at the end of some names are part of the name looked up, so they must stay the same
// in the pointer, the decltype and the string.
decltype(&SysUtilConvStringToUTF83) pfSysUtilConvStringToUTF83 = nullptr;
decltype(&SysUtilConvUTF8ToString4) pfSysUtilConvUTF8ToString4 = nullptr;
decltype(&SysUtilConvUTF8ToWString) pfSysUtilConvUTF8ToWString = nullptr;
decltype(&SysUtilConvWStringToUTF8) pfSysUtilConvWStringToUTF8 = nullptr;
decltype(&SysCpuCallIecFuncWithParams) pfSysCpuCallIecFuncWithParams = nullptr;
// Memory pool functions. Locks exist for a whole pool and for a single block, as separate imports
// with similar names that are easily confused.
decltype(&MemPoolUnlockBlock) pfMemPoolUnlockBlock = nullptr;
decltype(&MemPoolLockBlock) pfMemPoolLockBlock = nullptr;
decltype(&MemPoolGetBlock2) pfMemPoolGetBlock2 = nullptr;
decltype(&MemPoolUnlock) pfMemPoolUnlock = nullptr;
decltype(&MemPoolLock) pfMemPoolLock = nullptr;
decltype(&MemPoolRemoveUsedBlockFromPool) pfMemPoolRemoveUsedBlockFromPool = nullptr;
decltype(&MemPoolAddUsedBlockToPool) pfMemPoolAddUsedBlockToPool = nullptr;
decltype(&MemPoolPutBlock) pfMemPoolPutBlock = nullptr;
decltype(&MemPoolDelete) pfMemPoolDelete = nullptr;
decltype(&MemPoolCreateStatic) pfMemPoolCreateStatic = nullptr;
// String helpers for narrow and wide text; the names with "wstr" are the wide ones. The decltype
// takes over the parameter types, so passing the wrong kind of string fails to compile.
decltype(&CMUtlwstrncmp) pfCMUtlwstrncmp = nullptr;
decltype(&CMUtlwstrcmp) pfCMUtlwstrcmp = nullptr;
decltype(&CMUtlStrIStr) pfCMUtlStrIStr = nullptr;
decltype(&CMUtlSafeStrCat) pfCMUtlSafeStrCat = nullptr;
decltype(&CMUtlwstrlen) pfCMUtlwstrlen = nullptr;
decltype(&CMUtlSafeStrNCpy) pfCMUtlSafeStrNCpy = nullptr;
decltype(&CMUtlwstrcpy) pfCMUtlwstrcpy = nullptr;
decltype(&CMUtlStrICmp) pfCMUtlStrICmp = nullptr;
decltype(&CMUtlStrLen) pfCMUtlStrLen = nullptr;
decltype(&CMUtlSafeStrCpy) pfCMUtlSafeStrCpy = nullptr;
decltype(&CMUtlStrNICmp) pfCMUtlStrNICmp = nullptr;
// Memory from the runtime's allocator. What comes from pfSysMemAllocData or pfSysMemReallocData
// goes back through pfSysMemFreeData, not through free or delete.
decltype(&SysMemReallocData) pfSysMemReallocData = nullptr;
decltype(&SysMemFreeData) pfSysMemFreeData = nullptr;
decltype(&SysMemAllocData) pfSysMemAllocData = nullptr;
// Access to the runtime's settings, with separate functions for text and integer values.
decltype(&SettgRemoveKey) pfSettgRemoveKey = nullptr;
decltype(&SettgSetStringValue) pfSettgSetStringValue = nullptr;
decltype(&SettgGetStringValue) pfSettgGetStringValue = nullptr;
decltype(&SettgSetIntValue) pfSettgSetIntValue = nullptr;
decltype(&SettgGetIntValue) pfSettgGetIntValue = nullptr;
// The frame's OpenEvents and CloseEvents call these without a null test, which relies on their
// being required imports.
decltype(&EventUnregisterCallbackFunction) pfEventUnregisterCallbackFunction = nullptr;
decltype(&EventRegisterCallbackFunction) pfEventRegisterCallbackFunction = nullptr;
decltype(&EventOpen) pfEventOpen = nullptr;
// Access to the variables of the PLC program. Several functions exist both plain and with a
// trailing 3, such as pfIecVarAccGetSize and pfIecVarAccGetSize3; they are distinct imports with
// their own prototypes, and both must be found.
decltype(&IecVarAccGetNodeType) pfIecVarAccGetNodeType = nullptr;
decltype(&IecVarAccGetNodeFullPath) pfIecVarAccGetNodeFullPath = nullptr;
decltype(&IecVarAccGetTypeName) pfIecVarAccGetTypeName = nullptr;
decltype(&IecVarAccBrowseGetNext) pfIecVarAccBrowseGetNext = nullptr;
decltype(&IecVarAccBrowseDown) pfIecVarAccBrowseDown = nullptr;
decltype(&IecVarAccBrowseGetRoot) pfIecVarAccBrowseGetRoot = nullptr;
decltype(&IecVarAccExitVarInfo) pfIecVarAccExitVarInfo = nullptr;
decltype(&IecVarAccInitVarInfo) pfIecVarAccInitVarInfo = nullptr;
decltype(&IecVarAccGetClientOffset) pfIecVarAccGetClientOffset = nullptr;
decltype(&IecVarAccGetAccessRights) pfIecVarAccGetAccessRights = nullptr;
decltype(&IecVarAccGetNodeName) pfIecVarAccGetNodeName = nullptr;
decltype(&IecVarAccGetTypeDesc) pfIecVarAccGetTypeDesc = nullptr;
decltype(&IecVarAccGetTypeNode) pfIecVarAccGetTypeNode = nullptr;
decltype(&IecVarAccGetTypeNode3) pfIecVarAccGetTypeNode3 = nullptr;
decltype(&IecVarAccSetValue3) pfIecVarAccSetValue3 = nullptr;
decltype(&IecVarAccGetValue3) pfIecVarAccGetValue3 = nullptr;
decltype(&IecVarAccGetTypeClass3) pfIecVarAccGetTypeClass3 = nullptr;
decltype(&IecVarAccGetSize3) pfIecVarAccGetSize3 = nullptr;
decltype(&IecVarAccGetNode3) pfIecVarAccGetNode3 = nullptr;
decltype(&IecVarAccGetTypeClass) pfIecVarAccGetTypeClass = nullptr;
decltype(&IecVarAccGetSize) pfIecVarAccGetSize = nullptr;
decltype(&IecVarAccGetFirstInterface) pfIecVarAccGetFirstInterface = nullptr;
// Semaphore functions, which hSemRequest and hSemSetValue depend on; no semaphore can be created
// through them before the import is done.
decltype(&SysSemLeave) pfSysSemLeave = nullptr;
decltype(&SysSemEnter) pfSysSemEnter = nullptr;
decltype(&SysSemDelete) pfSysSemDelete = nullptr;
decltype(&SysSemCreate) pfSysSemCreate = nullptr;
decltype(&SysTimeGetMs) pfSysTimeGetMs = nullptr;
// Socket helpers, the last to be bound. A runtime that lacks one of them makes the import fail
// even though everything above is already set.
decltype(&SysSockInetNtoa) pfSysSockInetNtoa = nullptr;
decltype(&SysSockGetHostName) pfSysSockGetHostName = nullptr;
decltype(&SysSockFdZero) pfSysSockFdZero = nullptr;
decltype(&SysSockNtohs) pfSysSockNtohs = nullptr;
decltype(&SysSockInetAddr) pfSysSockInetAddr = nullptr;
decltype(&SysSockGetHostByName) pfSysSockGetHostByName = nullptr;
decltype(&SysSockHtons) pfSysSockHtons = nullptr;

namespace {

// F is deduced as the function type behind the pointer, so one helper serves every signature. The
// reference lets the manager write straight into the global variable. Nothing compares the name
// with the pointer's type: a wrong string would bind a function under the wrong prototype and show
// up only when it is called.
template <typename F>
RTS_RESULT GetApi(const char* name, F*& pf, RTS_UI32 flags, RTS_UI32 version = 0) {
    // The cast lets the manager store an untyped address in a typed function pointer. Only
    // stusprintf asks for a version; every other import passes 0.
    return s_pfCMGetAPI2(name, reinterpret_cast<void**>(&pf), flags, 0, version);
}

}  // namespace

// Works in three steps: fetch the optional functions, clear incomplete groups, fetch the required
// ones. The result tells only about the last step, or about a missing lookup function. The lines
// follow the order of the definitions above, which makes a forgotten one easier to spot.
extern "C" RTS_RESULT ImportFunctions(void) {
    // Still null if ComponentEntry has not run or the init record carried no such function;
    // without it nothing can be looked up.
    if (s_pfCMGetAPI2 == nullptr) return ERR_FAILED;
    // The results of the optional imports are ignored on purpose of the flag: a miss is no error
    // and shows only in the pointer.
    GetApi("LogAdd", pfLogAdd, CM_IMPORT_OPTIONAL);
    GetApi("WebServerRequestRunning", pfWebServerRequestRunning, CM_IMPORT_OPTIONAL);
    // First two of the six parameter server functions; the group is judged only after the other
    // four have been tried as well.
    GetApi("ParameterServerGetNamespace", pfParameterServerGetNamespace, CM_IMPORT_OPTIONAL);
    GetApi("ParameterServerGetCountOfNamespaces", pfParameterServerGetCountOfNamespaces, CM_IMPORT_OPTIONAL);
    // The 13 client functions are all tried, even after a miss, because completeness is tested
    // once at the end.
    GetApi("kUA_Browse", pfkUA_Browse, CM_IMPORT_OPTIONAL);
    GetApi("kUA_Log", pfkUA_Log, CM_IMPORT_OPTIONAL);
    GetApi("kUA_UnregValue", pfkUA_UnregValue, CM_IMPORT_OPTIONAL);
    GetApi("kUA_GetValueAndTypeFromHandle", pfkUA_GetValueAndTypeFromHandle, CM_IMPORT_OPTIONAL);
    GetApi("kUA_Client_run_iterate", pfkUA_Client_run_iterate, CM_IMPORT_OPTIONAL);
    GetApi("kUA_RegValueChange", pfkUA_RegValueChange, CM_IMPORT_OPTIONAL);
    GetApi("kUA_RegValue", pfkUA_RegValue, CM_IMPORT_OPTIONAL);
    GetApi("kUA_CreateSubscription", pfkUA_CreateSubscription, CM_IMPORT_OPTIONAL);
    GetApi("kUA_Disconnect", pfkUA_Disconnect, CM_IMPORT_OPTIONAL);
    GetApi("kUA_ClearValue", pfkUA_ClearValue, CM_IMPORT_OPTIONAL);
    GetApi("kUA_SetValue", pfkUA_SetValue, CM_IMPORT_OPTIONAL);
    GetApi("kUA_GetValue", pfkUA_GetValue, CM_IMPORT_OPTIONAL);
    GetApi("kUA_Connect", pfkUA_Connect, CM_IMPORT_OPTIONAL);
    // This and the two TLS functions take no part in the group test below; whatever was found
    // stays bound.
    GetApi("SysParameterSettings_VerifyPassword", pfSysParameterSettings_VerifyPassword, CM_IMPORT_OPTIONAL);
    GetApi("TlsFreeContext", pfTlsFreeContext, CM_IMPORT_OPTIONAL);
    GetApi("TlsCreateContext", pfTlsCreateContext, CM_IMPORT_OPTIONAL);
    // Completes the six that CmpBrisa_HasParameterServer looks at.
    GetApi("ParameterServerCall", pfParameterServerCall, CM_IMPORT_OPTIONAL);
    GetApi("ParameterServerGetInfo", pfParameterServerGetInfo, CM_IMPORT_OPTIONAL);
    GetApi("ParameterServerSet", pfParameterServerSet, CM_IMPORT_OPTIONAL);
    GetApi("ParameterServerGet", pfParameterServerGet, CM_IMPORT_OPTIONAL);
    // Last of the optional imports; the group tests come only after these, when every optional
    // pointer has its final value.
    GetApi("LogUnregisterBackend", pfLogUnregisterBackend, CM_IMPORT_OPTIONAL);
    GetApi("LogRegisterBackend", pfLogRegisterBackend, CM_IMPORT_OPTIONAL);
    GetApi("LogDelete", pfLogDelete, CM_IMPORT_OPTIONAL);
    GetApi("LogCreate", pfLogCreate, CM_IMPORT_OPTIONAL);
    // A group counts only as a whole: drop a partly found one.
    if (!CmpBrisa_HasParameterServer()) {
        // If, say, five of the six were found and ParameterServerCall was not, all six become null
        // here. Code that tests just one of them then gets the right answer for the whole group.
        pfParameterServerGetNamespace = nullptr;
        pfParameterServerGetCountOfNamespaces = nullptr;
        pfParameterServerCall = nullptr;
        pfParameterServerGetInfo = nullptr;
        pfParameterServerSet = nullptr;
        pfParameterServerGet = nullptr;
    }
    if (!CmpBrisa_HasOPCUAClient()) {
        // The same for the OPC UA client: with 12 of 13 found, a connection could perhaps be
        // opened but not used or closed properly, so none of the 12 stays.
        pfkUA_Browse = nullptr;
        pfkUA_Log = nullptr;
        pfkUA_UnregValue = nullptr;
        pfkUA_GetValueAndTypeFromHandle = nullptr;
        pfkUA_Client_run_iterate = nullptr;
        pfkUA_RegValueChange = nullptr;
        pfkUA_RegValue = nullptr;
        pfkUA_CreateSubscription = nullptr;
        pfkUA_Disconnect = nullptr;
        pfkUA_ClearValue = nullptr;
        pfkUA_SetValue = nullptr;
        pfkUA_GetValue = nullptr;
        pfkUA_Connect = nullptr;
    }
    // The groups are settled before the first required import, so even an import that fails below
    // leaves no half-bound group behind.
    RTS_RESULT r;
    // The one import flagged as an IEC function, and the one that names a version. It is required
    // all the same: a failure ends the import.
    if ((r = GetApi("stusprintf", pfstusprintf, CM_IMPORT_IEC_FUNCTION, 0x03050500)) != ERR_OK) return r;
    // From here each line stops at the first failure and returns the manager's code. If
    // SysTaskGetInfo failed, for example, SysTaskSetExit would already be bound while SysTaskEnter
    // and everything after it would not have been tried. After an error the pointers are therefore
    // a mix, and none of the required ones may be relied on.
    if ((r = GetApi("SysTaskSetExit", pfSysTaskSetExit, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysTaskGetInfo", pfSysTaskGetInfo, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysTaskEnter", pfSysTaskEnter, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysTaskWaitSleep", pfSysTaskWaitSleep, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysTaskEnd", pfSysTaskEnd, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysTaskLeave", pfSysTaskLeave, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysTaskResume", pfSysTaskResume, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysTaskExit", pfSysTaskExit, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysTaskCreate", pfSysTaskCreate, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysTaskGetCurrent", pfSysTaskGetCurrent, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    // A required function added to the component needs three matching entries: the definition
    // above, its declaration for the callers, and a line here. Without this line the pointer stays
    // null and the import still reports success.
    if ((r = GetApi("SysUtilCreateUUID", pfSysUtilCreateUUID, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysUtilConvStringToUTF83", pfSysUtilConvStringToUTF83, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysUtilConvUTF8ToString4", pfSysUtilConvUTF8ToString4, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysUtilConvUTF8ToWString", pfSysUtilConvUTF8ToWString, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysUtilConvWStringToUTF8", pfSysUtilConvWStringToUTF8, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysCpuCallIecFuncWithParams", pfSysCpuCallIecFuncWithParams, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    // The two block locks differ from the pool locks below by their suffix alone; string and
    // pointer have to carry the same one.
    if ((r = GetApi("MemPoolUnlockBlock", pfMemPoolUnlockBlock, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("MemPoolLockBlock", pfMemPoolLockBlock, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("MemPoolGetBlock2", pfMemPoolGetBlock2, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("MemPoolUnlock", pfMemPoolUnlock, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("MemPoolLock", pfMemPoolLock, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("MemPoolRemoveUsedBlockFromPool", pfMemPoolRemoveUsedBlockFromPool, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("MemPoolAddUsedBlockToPool", pfMemPoolAddUsedBlockToPool, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("MemPoolPutBlock", pfMemPoolPutBlock, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("MemPoolDelete", pfMemPoolDelete, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("MemPoolCreateStatic", pfMemPoolCreateStatic, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    // Required although they are plain string helpers, because callers use them without a null
    // test.
    if ((r = GetApi("CMUtlwstrncmp", pfCMUtlwstrncmp, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("CMUtlwstrcmp", pfCMUtlwstrcmp, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("CMUtlStrIStr", pfCMUtlStrIStr, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("CMUtlSafeStrCat", pfCMUtlSafeStrCat, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("CMUtlwstrlen", pfCMUtlwstrlen, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("CMUtlSafeStrNCpy", pfCMUtlSafeStrNCpy, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("CMUtlwstrcpy", pfCMUtlwstrcpy, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("CMUtlStrICmp", pfCMUtlStrICmp, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("CMUtlStrLen", pfCMUtlStrLen, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("CMUtlSafeStrCpy", pfCMUtlSafeStrCpy, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("CMUtlStrNICmp", pfCMUtlStrNICmp, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    // No memory can be taken through the runtime's allocator before these three lines have run.
    if ((r = GetApi("SysMemReallocData", pfSysMemReallocData, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysMemFreeData", pfSysMemFreeData, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysMemAllocData", pfSysMemAllocData, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SettgRemoveKey", pfSettgRemoveKey, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SettgSetStringValue", pfSettgSetStringValue, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SettgGetStringValue", pfSettgGetStringValue, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SettgSetIntValue", pfSettgSetIntValue, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SettgGetIntValue", pfSettgGetIntValue, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    // Must be bound before the hook that opens the events, since OpenEvents calls two of these
    // three at once.
    if ((r = GetApi("EventUnregisterCallbackFunction", pfEventUnregisterCallbackFunction, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("EventRegisterCallbackFunction", pfEventRegisterCallbackFunction, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("EventOpen", pfEventOpen, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    // The whole set for variable access is required. A runtime that lacks even one of these
    // functions gets no component, rather than one that fails at the first browse or read.
    if ((r = GetApi("IecVarAccGetNodeType", pfIecVarAccGetNodeType, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetNodeFullPath", pfIecVarAccGetNodeFullPath, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetTypeName", pfIecVarAccGetTypeName, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccBrowseGetNext", pfIecVarAccBrowseGetNext, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccBrowseDown", pfIecVarAccBrowseDown, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccBrowseGetRoot", pfIecVarAccBrowseGetRoot, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccExitVarInfo", pfIecVarAccExitVarInfo, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccInitVarInfo", pfIecVarAccInitVarInfo, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetClientOffset", pfIecVarAccGetClientOffset, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetAccessRights", pfIecVarAccGetAccessRights, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetNodeName", pfIecVarAccGetNodeName, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetTypeDesc", pfIecVarAccGetTypeDesc, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetTypeNode", pfIecVarAccGetTypeNode, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    // The variants with a trailing 3 are looked up in addition to the plain ones, not as a
    // replacement; neither stands in when the other is missing.
    if ((r = GetApi("IecVarAccGetTypeNode3", pfIecVarAccGetTypeNode3, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccSetValue3", pfIecVarAccSetValue3, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetValue3", pfIecVarAccGetValue3, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetTypeClass3", pfIecVarAccGetTypeClass3, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetSize3", pfIecVarAccGetSize3, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetNode3", pfIecVarAccGetNode3, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetTypeClass", pfIecVarAccGetTypeClass, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetSize", pfIecVarAccGetSize, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("IecVarAccGetFirstInterface", pfIecVarAccGetFirstInterface, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    // Semaphores come late in the list, so code that needs a lock must wait for the whole import,
    // not just for the pointers it calls first.
    if ((r = GetApi("SysSemLeave", pfSysSemLeave, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysSemEnter", pfSysSemEnter, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysSemDelete", pfSysSemDelete, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysSemCreate", pfSysSemCreate, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysTimeGetMs", pfSysTimeGetMs, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysSockInetNtoa", pfSysSockInetNtoa, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysSockGetHostName", pfSysSockGetHostName, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysSockFdZero", pfSysSockFdZero, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysSockNtohs", pfSysSockNtohs, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysSockInetAddr", pfSysSockInetAddr, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysSockGetHostByName", pfSysSockGetHostByName, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    if ((r = GetApi("SysSockHtons", pfSysSockHtons, CM_IMPORT_REQUIRED)) != ERR_OK) return r;
    // Reached only when every required lookup returned ERR_OK. Optional pointers may still be null
    // here, and the caller is not told which.
    return ERR_OK;
}

// Looks only at the pointers, so it is cheap and may be called at any time. Before the import it
// gives false; during the import it decides whether the six are kept; afterwards it gives the same
// answer as any single pointer of the group.
bool CmpBrisa_HasParameterServer() {
    return pfParameterServerGet && pfParameterServerSet && pfParameterServerGetInfo && pfParameterServerCall &&
           pfParameterServerGetNamespace && pfParameterServerGetCountOfNamespaces;
}

// Same rule for the 13 client functions. A function added to the group belongs in this test and in
// the clearing block of ImportFunctions; left out of the first, its absence would go unnoticed,
// and left out of the second, it could stay bound alone.
bool CmpBrisa_HasOPCUAClient() {
    return pfkUA_Browse && pfkUA_Log && pfkUA_UnregValue && pfkUA_GetValueAndTypeFromHandle && pfkUA_Client_run_iterate && pfkUA_RegValueChange && pfkUA_RegValue && pfkUA_CreateSubscription && pfkUA_Disconnect && pfkUA_ClearValue && pfkUA_SetValue && pfkUA_GetValue && pfkUA_Connect;
}
