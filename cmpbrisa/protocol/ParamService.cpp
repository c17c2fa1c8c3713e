// ParameterServer service cache.
#include "ParamService.h"

#include <cstring>
#include <strings.h>

#include "CmpBrisa.h"
#include "CmpBrisaImports.h"

// Keeps namespaces read from the ParameterServer as records in the used list of
// s_hListOfServicesPool, one per owner and namespace. GetServiceByName searches that list first;
// on a miss it asks the ParameterServer whether the namespace exists, takes a zeroed block, writes
// the key into it and has the parameter array and value buffers filled. A record joins the list
// before it is filled, so a failed fill has to take it out again. The pool lock is held while the
// list is walked or changed, not during calls to the ParameterServer.
extern RTS_HANDLE s_hLog;

#ifdef BRISA_REGISTRY_BLOCK_SIZE
static_assert(sizeof(ParameterService) <= BRISA_REGISTRY_BLOCK_SIZE, "a service record must fit a pool block");
#endif

// The do/while makes the macro a single statement, so it can stand in an unbraced if/else; without
// the log import it does nothing.
#define PS_LOG(cls, ...)                                                \
    do {                                                                \
        if (pfLogAdd)                                                   \
            pfLogAdd(s_hLog, CMPID_CmpBrisa, (cls), 0, 0, __VA_ARGS__); \
    } while (0)

const char* ParamOwner(unsigned char loginContext, const char* userName) {
    return loginContext == 1 && userName ? userName : PARAMETERSERVER_OWNER_VISU;
}

// Returns a zeroed block that is already in the used list, or null with the reason in *pResult,
// which may be null. A missing lock import counts as ERR_NOT_SUPPORTED.
ParameterService* GetNewParameterService(int* pResult) {
    RTS_RESULT res = pfMemPoolLock ? pfMemPoolLock(s_hListOfServicesPool) : ERR_NOT_SUPPORTED;
    if (res != ERR_OK) {
        if (pResult)
            *pResult = res;
        return nullptr;
    }
    void* p = pfMemPoolGetBlock2(s_hListOfServicesPool, 1, "CmpBrisa", &res);
    if (p) {
        // Zeroed before the block joins the used list: FindCached then compares empty strings, and
        // FreeRecordMemory finds a null array.
        memset(p, 0, sizeof(ParameterService));
        PS_LOG(LOG_MEMORY_TRACE, "==>ParameterService: Speicher pool allocated %p.", p);
        pfMemPoolAddUsedBlockToPool(s_hListOfServicesPool, p);
        res = ERR_OK;
    } else {
        PS_LOG(LOG_ERROR, "GetNewParameterService: Could not allocate service.");
        // A null block with an OK result must not reach the caller as success.
        if (res == ERR_OK)
            res = ERR_NOMEMORY;
    }
    pfMemPoolUnlock(s_hListOfServicesPool);
    if (pResult)
        *pResult = res;
    return static_cast<ParameterService*>(p);
}

static int StrICmp(const char* a, const char* b) {
    return pfCMUtlStrICmp ? pfCMUtlStrICmp(a, b) : strcasecmp(a, b);
}

// The record of this owner and namespace (owner names compared exactly).
static ParameterService* FindCached(const char* pszOwner, const char* pszNamespace) {
    // A lock that cannot be taken looks like a cache miss, so the caller goes on to ask the
    // ParameterServer.
    if (!pfMemPoolLock || pfMemPoolLock(s_hListOfServicesPool) != ERR_OK)
        return nullptr;
    ParameterService* found = nullptr;
    for (void* p = MemPoolFirstUsed(s_hListOfServicesPool); p && !found; p = MemPoolNextUsed(p)) {
        ParameterService* s = static_cast<ParameterService*>(p);
        // Namespaces match without regard to case: "Motor" finds a record stored as "MOTOR",
        // provided the owner is the same byte for byte.
        if (StrICmp(s->name, pszNamespace) == 0 && strcmp(s->owner, pszOwner) == 0)
            found = s;
    }
    pfMemPoolUnlock(s_hListOfServicesPool);
    return found;
}

// Relies on count not exceeding the array's length and on every value being null or a buffer from
// FillParameters. Resetting both fields makes a second call harmless.
static void FreeRecordMemory(ParameterService* s) {
    if (s->parameters) {
        for (RTS_UI32 i = 0; i < s->count; i++) {
            if (s->parameters[i].value)
                pfSysMemFreeData("CmpBrisa", s->parameters[i].value);
        }
        pfSysMemFreeData("CmpBrisa", s->parameters);
    }
    s->parameters = nullptr;
    s->count = 0;
}

static void DropService(ParameterService* s) {
    FreeRecordMemory(s);
    pfMemPoolLock(s_hListOfServicesPool);
    // The block leaves the used list before it goes back to the pool; otherwise a later walk would
    // meet a block that is free or reused.
    pfMemPoolRemoveUsedBlockFromPool(s_hListOfServicesPool, s);
    pfMemPoolPutBlock(s);
    pfMemPoolUnlock(s_hListOfServicesPool);
}

// Steps of the fill after the record exists: array, list query and value buffers.
static int FillParameters(const char* pszOwner, const char* pszNamespace, ParameterService* s) {
    RTS_UI32 bytes = s->count * (RTS_UI32)sizeof(ParameterRecord);
    RTS_RESULT res = ERR_OK;
    // bytes may have wrapped by now, so a count above this limit skips the allocation and takes
    // the same out-of-memory path as a failed one.
    if (s->count > 0xFFFFFFFFu / sizeof(ParameterRecord))
        res = ERR_NOMEMORY;
    else
        s->parameters = static_cast<ParameterRecord*>(pfSysMemAllocData("CmpBrisa", bytes, &res));
    if (!s->parameters) {
        PS_LOG(LOG_ERROR, "No memory for %d parameters of the service '%s'.(%d)", (int)s->count, s->name, (int)res);
        s->count = 0;
        return 6;
    }
    PS_LOG(LOG_MEMORY_TRACE, "DP_Mem3: Allocated %ld for %p.", (long)bytes, (void*)s->parameters);
    memset(s->parameters, 0, bytes);
    // n goes in as the room of the array and comes back as the number of records delivered.
    RTS_UI32 n = s->count;
    res = pfParameterServerGet(pszOwner, pszNamespace, s->parameters, &n);
    if (res != ERR_OK) {
        PS_LOG(LOG_ERROR, "Could not get the size of '%s' parameters.(%d)", s->name, (int)res);
        return 2;
    }
    // The count is lowered but not raised, because the array was allocated for the earlier figure.
    if (n < s->count)
        s->count = n;
    int err = 0;
    for (RTS_UI32 i = 0; i < s->count; i++) {
        ParameterRecord* rec = &s->parameters[i];
        rec->name[sizeof(rec->name) - 1] = 0;
        // Whatever the ParameterServer left in value is not a buffer of this cache and must not be
        // freed as one.
        rec->value = nullptr;
        if (rec->size == 0)
            continue;
        rec->value = pfSysMemAllocData("CmpBrisa", rec->size, &res);
        if (!rec->value) {
            PS_LOG(LOG_ERROR, "Could not allocate %ld bytes for a parameter. (%ld)", (long)rec->size, (long)res);
            rec->size = 0;
            err = 6;
            // The loop goes on after a failure so that the remaining records also get a null or an
            // own buffer; DropService then walks them all.
            continue;
        }
        memset(rec->value, 0, rec->size);
        PS_LOG(LOG_MEMORY_TRACE, "DP_Mem4: Allocated %ld for %p.", (long)rec->size, rec->value);
    }
    return err;
}

ParameterService* GetServiceByName(const char* pszOwner, const char* pszNamespace, int* pError) {
    // Without the import or a namespace the answer is 26. On success *pError is left untouched, so
    // callers should judge by the returned pointer.
    if (!pfParameterServerGet || !pszNamespace) {
        if (pError)
            *pError = 26;
        return nullptr;
    }
    if (!pszOwner)
        pszOwner = PARAMETERSERVER_OWNER_VISU;
    // A name that the record cannot hold whole would be read as another namespace.
    if (strlen(pszNamespace) > PARAMSERVICE_NAME_SIZE - 1 || strlen(pszOwner) > PARAMSERVICE_OWNER_SIZE - 1) {
        PS_LOG(LOG_ERROR, "Paramter service '%.80s...' not found. (%ld)", pszNamespace, (long)ERR_NO_OBJECT);
        if (pError)
            *pError = 29;
        return nullptr;
    }
    ParameterService* s = FindCached(pszOwner, pszNamespace);
    if (s)
        return s;
    // With both output pointers null this call just asks whether the owner may read the namespace.
    // Asking before a block is taken means an unknown name uses no pool memory.
    RTS_RESULT res = pfParameterServerGet(pszOwner, pszNamespace, nullptr, nullptr);
    if (res != ERR_OK) {
        PS_LOG(LOG_ERROR, "Paramter service '%s' not found. (%ld)", pszNamespace, (long)res);
        if (pError)
            *pError = res == ERR_NO_OBJECT ? 29 : res;
        return nullptr;
    }
    int poolRes = 0;
    s = GetNewParameterService(&poolRes);
    if (!s) {
        PS_LOG(LOG_ERROR, "No memory for the parameters service '%s'.(%d)", pszNamespace, poolRes);
        if (pError)
            *pError = 6;
        return nullptr;
    }
    strncpy(s->name, pszNamespace, PARAMSERVICE_NAME_SIZE - 1);
    s->name[PARAMSERVICE_NAME_SIZE - 1] = 0;
    strncpy(s->owner, pszOwner, PARAMSERVICE_OWNER_SIZE - 1);
    s->owner[PARAMSERVICE_OWNER_SIZE - 1] = 0;
    s->count = 0;
    s->parameters = nullptr;
    res = pfParameterServerGet(pszOwner, s->name, nullptr, &s->count);
    // A count that could not be had is no empty namespace: answered, not kept.
    int err = 0;
    if (res != ERR_OK) {
        PS_LOG(LOG_ERROR, "Could not get the size of '%s' parameters.(%d)", s->name, (int)res);
        s->count = 0;
        err = 2;
    } else if (s->count == 0) {
        // An empty namespace is a valid result and stays cached with a null array, so the next
        // request for it is answered by FindCached.
        return s;
    } else {
        err = FillParameters(pszOwner, pszNamespace, s);
    }
    if (err != 0) {
        // The record has been in the used list since GetNewParameterService; left there, the next
        // lookup would return it half filled.
        DropService(s);
        if (pError)
            *pError = err;
        return nullptr;
    }
    return s;
}

const char* NamespaceErrorText(int error) {
    switch (error) {
    case 6: return "No Memory for Namespace.";                            // no memory
    case 29: return "Namespace not found.";                               // no such namespace
    case 2: return "Could not get the size of the service parameters.";  // count or list not readable
    default: return "Could not get the parameters.";
    }
}
