// Local clients: the PLC program's view and edits of the configured list.
#include <cstring>

#include "CmpBrisaImports.h"
#include "CmpBrisaServer.h"

namespace {

// Keeps the configured list in the settings under numbered keys, LocalClient.1, LocalClient.2 and
// so on, and the numbering has no gaps because a scan ends at the first missing key. Adding and
// removing touch only these keys, so a change answers ERR_RESTART_NEEDED while the running server
// keeps its own array. Reading can return either list: the configured one from the keys or the
// active one from the server's context, under the request lock.
const char* const kSection = "CmpBrisa";
// Room for 80 characters and the terminator; it is also the element size suggested to a caller who
// asks how large the buffer must be.
const RTS_UI32 kEntrySize = 81;
// Scans stop here even without a gap in the numbering.
const int kMaxKeyNumber = 10000;

// The longest name, LocalClient.10000, has 17 characters, so the 32-byte key buffers of the
// callers are large enough.
void KeyName(int n, char* key, size_t size) { sprintf_s(key, size, "%s.%d", "LocalClient", n); }

// Value of key n into an 81-byte buffer; false when the key does not exist.
bool ReadKey(int n, char* value) {
    char key[32];
    KeyName(n, key, sizeof(key));
    std::memset(value, 0, kEntrySize);
    // The last byte is left out of the length and was cleared above, so a value of the full 80
    // characters still ends in a zero.
    RTS_I32 len = kEntrySize - 1;
    // Every result but ERR_OK counts as "no such key", so a failing read ends a scan just as the
    // end of the list does.
    return pfSettgGetStringValue(kSection, key, value, &len, "", 0) == ERR_OK;
}

void RemoveKey(int n) {
    char key[32];
    KeyName(n, key, sizeof(key));
    pfSettgRemoveKey(kSection, key);
}

void StoreKey(int n, const char* value) {
    char key[32];
    KeyName(n, key, sizeof(key));
    pfSettgSetStringValue(kSection, key, value, pfCMUtlStrLen(value));
}

// The address text of a block, always terminated.
void BlockText(const fc_localclient_struct* p, char* text) {
    std::memcpy(text, p->address, kEntrySize);
    text[kEntrySize - 1] = 0;
}

RTS_UI32 AddLocalClient(const fc_localclient_struct* p) {
    char text[kEntrySize];
    BlockText(p, text);
    RTS_UI32 addr = 0;
    RTS_RESULT r = pfSysSockInetAddr(text, &addr);
    if (r != ERR_OK || addr == 0xFFFFFFFFu) {
        if (pfLogAdd)
            pfLogAdd(LOG_STD_LOGGER, CMPID_CmpBrisa, LOG_ERROR, 0, 0, "AddLocalClient. Invalid IP %s. Error Code:%ld",
                     text, static_cast<long>(r));
        return ERR_PARAMETER;
    }
    char value[kEntrySize];
    int n = 1;
    // Looks for a duplicate and for the free number in one pass: with keys 1 and 2 in use, n ends
    // at 3. Texts are compared, not addresses, so two spellings of one address count as different.
    // A duplicate answers ERR_OK, since nothing changed and no restart is needed.
    for (; n < kMaxKeyNumber && ReadKey(n, value); ++n)
        if (pfCMUtlStrICmp(value, text) == 0) return ERR_OK;
    StoreKey(n, text);
    return ERR_RESTART_NEEDED;
}

RTS_UI32 RemoveLocalClient(const fc_localclient_struct* p) {
    char text[kEntrySize];
    BlockText(p, text);
    char value[kEntrySize];
    bool matched = false;
    // Removes the first match and moves the later entries down by one. With 1=A, 2=B, 3=C,
    // removing A deletes key 1, then B moves from 2 to 1 and C from 3 to 2.
    for (int n = 1; n < kMaxKeyNumber && ReadKey(n, value); ++n) {
        if (!matched) {
            if (pfCMUtlStrICmp(value, text) == 0) {
                RemoveKey(n);
                matched = true;
            }
            continue;
        }
        // The text is already in value, so its key can go first; number n - 1 is free because the
        // previous pass emptied it.
        RemoveKey(n);
        StoreKey(n - 1, value);
    }
    return matched ? ERR_RESTART_NEEDED : ERR_OK;
}

RTS_UI32 RemoveAllLocalClients() {
    char value[kEntrySize];
    bool removed = false;
    // Going upwards works although keys vanish on the way, because each pass reads only its own
    // number and not the ones before it.
    for (int n = 1; n < kMaxKeyNumber && ReadKey(n, value); ++n) {
        RemoveKey(n);
        removed = true;
    }
    return removed ? ERR_RESTART_NEEDED : ERR_OK;
}

RTS_UI32 CountConfigured() {
    char value[kEntrySize];
    RTS_UI32 n = 0;
    while (n + 1 < kMaxKeyNumber && ReadKey(static_cast<int>(n + 1), value)) ++n;
    return n;
}

// The active list is the running server's; without a server it is empty.
RTS_UI32 CountActive() {
    // A zero address ends the active list, unless the array is full.
    kWS_CONTEXT* ctx = BrisaContext();
    RTS_UI32 n = 0;
    while (ctx != nullptr && n < kWS_LOCAL_CLIENTS && ctx->settings.LocalClients[n] != 0) ++n;
    return n;
}

RTS_UI32 CopyConfigured(fc_getalllocalclients_struct* p, RTS_UI32 n, size_t total) {
    const RTS_UI32 elem = *p->pElemSize;
    RTS_UI32 copied = 0;
    char value[kEntrySize];
    for (RTS_UI32 k = 1; k <= n; ++k) {
        // The keys are read again after the count, so one may be gone by now; *pCount then reports
        // the entries really copied.
        if (!ReadKey(static_cast<int>(k), value)) break;
        RTS_UI32 len = pfCMUtlStrLen(value);
        // Reports the size this entry needs and clears what was copied so far: a 20-character text
        // with 16-byte elements gives 21. A later entry may be longer still, so the caller may
        // have to ask more than once.
        if (elem < len + 1) {
            std::memset(p->pBuffer, 0, total);
            *p->pElemSize = len + 1;
            return ERR_BUFFERSIZE;
        }
        size_t offset = static_cast<size_t>(k - 1) * elem;
        if (pfCMUtlSafeStrNCpy(p->pBuffer + offset, static_cast<RTS_UI32>(total - offset), value, len + 1) != ERR_OK) {
            std::memset(p->pBuffer, 0, total);
            return ERR_FAILED;
        }
        ++copied;
    }
    *p->pCount = copied;
    return ERR_OK;
}

RTS_UI32 CopyActive(fc_getalllocalclients_struct* p, RTS_UI32 n, size_t total) {
    const RTS_UI32 elem = *p->pElemSize;
    kWS_CONTEXT* ctx = BrisaContext();
    RTS_UI32 written = 0;
    for (RTS_UI32 l = 0; ctx != nullptr && l < n; ++l) {
        char* out = p->pBuffer + static_cast<size_t>(l) * elem;
        const RTS_UI32 addr = ctx->settings.LocalClients[l];
        // An address that cannot be turned into dotted text is given as a decimal number, at most
        // 10 digits, so one bad entry does not fail the whole list.
        if (pfSysSockInetNtoa(&addr, out, static_cast<RTS_I32>(elem)) != ERR_OK) {
            if (pfLogAdd)
                pfLogAdd(s_hLog, CMPID_CmpBrisa, LOG_ERROR, 0, 0, "Invalid IP: %lu", static_cast<unsigned long>(addr));
            if (sprintf_s(out, elem, "%lu", static_cast<unsigned long>(addr)) < 0) {
                std::memset(p->pBuffer, 0, total);
                return ERR_FAILED;
            }
        }
        ++written;
    }
    *p->pCount = written;
    return ERR_OK;
}

RTS_UI32 CopyLists(fc_getalllocalclients_struct* p) {
    if (p->pCount == nullptr || p->pElemSize == nullptr) return ERR_PARAMETER;
    // Only the configured (1) and the active (0) list exist; the active one is the running server's.
    if (p->source != 0 && p->source != 1) return ERR_PARAMETER;
    if (p->source == 0 && BrisaContext() == nullptr) return ERR_FAILED;
    // A missing buffer is accepted only when the count or the element size is zero, because that
    // call merely asks for the sizes.
    if (*p->pCount != 0 && *p->pElemSize != 0 && p->pBuffer == nullptr) return ERR_PARAMETER;
    const RTS_UI32 n = p->source == 1 ? CountConfigured() : CountActive();
    if (*p->pCount == 0 || *p->pElemSize == 0) {
        *p->pCount = n;
        *p->pElemSize = kEntrySize;
        return ERR_OK;
    }
    // Elements need at least 16 bytes for a dotted IPv4 address. With too few or too small
    // elements the caller gets the wanted count and size back and can repeat the call.
    if (*p->pCount < n || *p->pElemSize <= 15) {
        *p->pCount = n;
        *p->pElemSize = kEntrySize;
        return ERR_BUFFERSIZE;
    }
    const size_t total = static_cast<size_t>(*p->pCount) * *p->pElemSize;
    if (total == 0) return ERR_PARAMETER;
    // Elements beyond the copied entries stay empty texts.
    std::memset(p->pBuffer, 0, total);
    return p->source == 0 ? CopyActive(p, n, total) : CopyConfigured(p, n, total);
}

// Under the request lock, so that the active list is not read while the server goes.
RTS_UI32 GetAllLocalClients(fc_getalllocalclients_struct* p) {
    bool locked = BrisaEnterRequestLock();
    RTS_UI32 r = CopyLists(p);
    BrisaLeaveRequestLock(locked);
    return r;
}

}  // namespace

extern "C" void fc_addlocalclient(fc_localclient_struct* p) {
    if (p != nullptr) p->result = AddLocalClient(p);
}
// Both exported names of each function lead to the same code; the outcome travels only in
// p->result, and a null p is ignored.
extern "C" void addlocalclientfun(fc_localclient_struct* p) {
    if (p != nullptr) p->result = AddLocalClient(p);
}
extern "C" void fc_removelocalclient(fc_localclient_struct* p) {
    if (p != nullptr) p->result = RemoveLocalClient(p);
}
extern "C" void removelocalclientfun(fc_localclient_struct* p) {
    if (p != nullptr) p->result = RemoveLocalClient(p);
}
extern "C" void fc_removealllocalclients(fc_removealllocalclients_struct* p) {
    if (p != nullptr) p->result = RemoveAllLocalClients();
}
extern "C" void removealllocalclientsfun(fc_removealllocalclients_struct* p) {
    if (p != nullptr) p->result = RemoveAllLocalClients();
}
extern "C" void fc_getalllocalclients(fc_getalllocalclients_struct* p) {
    if (p != nullptr) p->result = GetAllLocalClients(p);
}
extern "C" void getalllocalclientsfun(fc_getalllocalclients_struct* p) {
    if (p != nullptr) p->result = GetAllLocalClients(p);
}
