// Server parameter and state functions for the PLC program.
#include <cstring>

#include "CmpBrisaExternals.h"
#include "CmpBrisaImports.h"
#include "CmpBrisaServer.h"

// Lets the PLC program read and change twelve server parameters and read the list of connected
// clients. A parameter id is the index into kParams, which gives the settings key and the default.
// Ids 1 to 8 are stored and written into the running server's settings under the request lock; ids
// 0, 9, 10 and 11 are only stored and answer ERR_RESTART_NEEDED when they differ from the running
// value. State is copied into the caller's buffer under the same lock. The do-while form makes the
// log macro a single statement, also after an if without braces.
#define LOG_OWN(cls, ...) \
    do { if (pfLogAdd) pfLogAdd(s_hLog, CMPID_CmpBrisa, (cls), 0, 0, __VA_ARGS__); } while (0)

namespace {

const char* const kSection = "CmpBrisa";

// The position in kParams is the id, so entries must not be reordered; def is used when the key is
// missing from the settings.
struct ParamDef {
    const char* key;
    RTS_I32 def;
};

// Parameter ids 0 to 11.
const ParamDef kParams[] = {
    {"PortNr", 8080},      {"MaxClients", 30}, {"RefreshTime", 0}, {"PingTime", 5000},
    {"PingInterval", 1000}, {"PingRetry", 3},   {"KATime", 0},      {"KAInterval", 0},
    {"KARetry", 0},         {"ConnectionType", 0}, {"TaskPriority", 80}, {"TaskInterval", 10000},
};
// Has to match the number of entries in kParams, since it is the bound GetParameter checks before
// indexing.
const int kParamCount = 12;

// Lines of ids 1 to 8: changed, could not be set.
const char* const kChanged[] = {
    "Server Parameter MaxClients via CoDeSys-Library changed from %ld to %ld.",
    "Server Parameter RefreshTime via CoDeSys-Library changed from %ld ms to %ld ms.",
    "Server Parameter PingTime via CoDeSys-Library changed from %ld ms to %ld ms.",
    "Server Parameter PingInterval via CoDeSys-Library changed from %ld ms to %ld ms.",
    "Server Parameter PingRetry via CoDeSys-Library changed from %ld to %ld.",
    "Server Parameter KaTime via CoDeSys-Library changed from %ld ms to %ld ms.",
    "Server Parameter KaInterval via CoDeSys-Library changed from %ld ms to %ld ms.",
    "Server Parameter KaRetry via CoDeSys-Library changed from %ld to %ld.",
};
// Both line tables are indexed with id - 1, so id 1 takes entry 0; their order has to follow the
// ids. Here the arguments are the wanted value and the error code, in kChanged the old and the new
// value.
const char* const kNotSet[] = {
    "Server Parameter MaxClients via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.",
    "Server Parameter RefreshTime via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.",
    "Server Parameter PingTime via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.",
    "Server Parameter PingInterval via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.",
    "Server Parameter PingRetry via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.",
    "Server Parameter KaTime via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.",
    "Server Parameter KaInterval via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.",
    "Server Parameter KaRetry via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.",
};

// A port of -1 means that the server has none of its own, and the web server's port is reported
// instead.
RTS_I32 RunningPort(const kWS_SERVER_SETTINGS& s) { return s.PortNr != -1 ? s.PortNr : s.WebServerPortNr; }

// The field of the settings copy for ids 1 to 11.
RTS_I32* SettingsField(kWS_SERVER_SETTINGS& s, int id) {
    // Id 0 is left out because the running port comes from one of two fields; RunningValue handles
    // it through RunningPort.
    switch (id) {
        case 1: return &s.MaxClients;
        case 2: return &s.RefreshTime;
        case 3: return &s.PingTime;
        case 4: return &s.PingInterval;
        case 5: return &s.PingRetry;
        case 6: return &s.KATime;
        case 7: return &s.KAInterval;
        case 8: return &s.KARetry;
        case 9: return &s.ConnectionType;
        // The casts let these two fields be used through the same pointer type as the others,
        // which works only while they are as wide as RTS_I32.
        case 10: return reinterpret_cast<RTS_I32*>(&s.TaskPriority);
        case 11: return reinterpret_cast<RTS_I32*>(&s.TaskInterval);
        default: return nullptr;
    }
}

// The pointer is used without a test, so id must already be known to lie between 0 and 11.
RTS_I32 RunningValue(kWS_SERVER_SETTINGS& s, int id) { return id == 0 ? RunningPort(s) : *SettingsField(s, id); }

RTS_RESULT Store(int id, RTS_I32 value) { return pfSettgSetIntValue(kSection, kParams[id].key, value, 10); }

void GetParameter(fc_getparameter_struct* p) {
    if (p == nullptr) return;
    if (p->pValue == nullptr) {
        p->result = ERR_PARAMETER;
        return;
    }
    kWS_CONTEXT* ctx = BrisaContext();
    // This comes before the choice of source, so even a stored value can be read only while a
    // server exists.
    if (ctx == nullptr) {
        p->result = ERR_FAILED;
        return;
    }
    int id = p->id;
    if (id < 0 || id >= kParamCount) {
        LOG_OWN(LOG_INFO, "Unknown Server Parameter %d to get.", id);
        p->result = ERR_PARAMETER;
        return;
    }
    // The stored and the running value can differ: after the port is set from 8080 to 9000, 1
    // reads 9000 and other values read 8080 until the restart.
    if (p->bFromSettings == 1) {
        p->result = static_cast<RTS_UI32>(pfSettgGetIntValue(kSection, kParams[id].key, p->pValue, kParams[id].def, 0));
        return;
    }
    *p->pValue = RunningValue(ctx->settings, id);
    p->result = ERR_OK;
}

// Ids 1 to 8: stored and applied to the running server at once.
RTS_UI32 SetLive(int id, RTS_I32 value) {
    // Taken before the context is fetched, so that the server cannot go between the lookup and the
    // write to its settings.
    bool locked = BrisaEnterRequestLock();
    kWS_CONTEXT* ctx = BrisaContext();
    RTS_UI32 result = ERR_OK;
    // Without a server nothing is stored for these ids, unlike in SetForRestart.
    if (ctx == nullptr) {
        result = ERR_FAILED;
    } else {
        // Storing comes first: if it fails, the running value is left alone and both stay the
        // same.
        RTS_RESULT r = Store(id, value);
        if (r != ERR_OK) {
            LOG_OWN(LOG_INFO, kNotSet[id - 1], static_cast<long>(value), static_cast<long>(r));
            result = static_cast<RTS_UI32>(r);
        } else {
            RTS_I32* field = SettingsField(ctx->settings, id);
            // Logged before the assignment, while *field still holds the old value.
            LOG_OWN(LOG_INFO, kChanged[id - 1], static_cast<long>(*field), static_cast<long>(value));
            *field = value;
        }
    }
    BrisaLeaveRequestLock(locked);
    return result;
}

// Ids 0, 9, 10 and 11: stored for the next start.
RTS_UI32 SetForRestart(int id, RTS_I32 value, const char* pszNotSet) {
    // The value is stored before the server is looked at, so these ids can be set while none is
    // running; the answer is then ERR_OK.
    RTS_RESULT r = Store(id, value);
    if (r != ERR_OK) {
        LOG_OWN(LOG_INFO, pszNotSet, static_cast<long>(value), static_cast<long>(r));
        return static_cast<RTS_UI32>(r);
    }
    kWS_CONTEXT* ctx = BrisaContext();
    if (ctx == nullptr) return ERR_OK;
    RTS_I32 running = RunningValue(ctx->settings, id);
    // The comparison is with the running value, not the one stored before. With 8080 running,
    // setting 9000 asks for a restart, and setting 8080 again answers ERR_OK, since the restart is
    // no longer needed.
    if (running == value) return ERR_OK;
    switch (id) {
        case 0:
            LOG_OWN(LOG_INFO, "Server Parameter Port via CoDeSys-Library changed from %ld to %ld. Need restart.",
                    static_cast<long>(running), static_cast<long>(value));
            break;
        case 9:
            LOG_OWN(LOG_INFO, "Server Parameter ConnectionType via CoDeSys-Library changed. Need restart.");
            break;
        case 10:
            LOG_OWN(LOG_INFO,
                    "Server Parameter TaskPriority via CoDeSys-Library changed from %ld to %ld. Need restart.",
                    static_cast<long>(running), static_cast<long>(value));
            break;
        // Only id 11 gets here, as SetParameter passes just 0, 9, 10 and 11.
        default:
            LOG_OWN(LOG_INFO,
                    "Server Parameter TaskInterval via CoDeSys-Library changed from %ld to %ld. Need restart.",
                    static_cast<long>(running), static_cast<long>(value));
            break;
    }
    return ERR_RESTART_NEEDED;
}

RTS_UI32 SetParameter(int id, RTS_I32 value) {
    // Seen as unsigned, a negative value becomes very large, so one comparison checks both ends of
    // a range: -1 turns into 4294967295 and fails the test against 65535.
    const RTS_UI32 u = static_cast<RTS_UI32>(value);
    switch (id) {
        case 0:
            if (u > 65535) {
                LOG_OWN(LOG_INFO, "Server Parameter Port via CoDeSys-Library could not be set to %ld. Allowed: [0, 65535].",
                        static_cast<long>(value));
                return ERR_OUT_OF_RANGE;
            }
            return SetForRestart(id, value, "Server Parameter Port via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.");
        case 1:
            if (u > 30) {
                LOG_OWN(LOG_INFO, "Server Parameter MaxClients via CoDeSys-Library could not be set to %ld. Allowed: [0, %ld].",
                        static_cast<long>(value), 30L);
                return ERR_OUT_OF_RANGE;
            }
            return SetLive(id, value);
        // These ids have no range test; the value is stored and applied as given.
        case 2: case 3: case 4: case 5: case 6: case 7: case 8:
            return SetLive(id, value);
        case 9:
            if (value != 0 && value != 1) {
                LOG_OWN(LOG_INFO,
                        "Server Parameter ConnectionType via CoDeSys-Library could not be set to %ld. Allowed: [0=WS_ONLY, 1=WSS_ONLY].",
                        static_cast<long>(value));
                return ERR_OUT_OF_RANGE;
            }
            return SetForRestart(id, value, "Server Parameter ConnectionType via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.");
        case 10:
            // The limit itself is allowed: 256 passes and 257 is refused.
            if (u > 256) {
                LOG_OWN(LOG_INFO,
                        "Server Parameter TaskPriority via CoDeSys-Library could not be set to %ld. Allowed: [0=TASKPRIO_MAX, 256=TASKPRIO_IDLE+1].",
                        static_cast<long>(value));
                return ERR_OUT_OF_RANGE;
            }
            return SetForRestart(id, value, "Server Parameter TaskPriority via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.");
        case 11:
            return SetForRestart(id, value, "Server Parameter TaskInterval via CoDeSys-Library could not be set to %ld. ErrorCode: %ld.");
        default:
            LOG_OWN(LOG_INFO, "Unknown Server Parameter %d to set.", id);
            return ERR_PARAMETER;
    }
}

// The (index+1)-th poll entry that is not the listener, or null.
kWS_POLLFD* ClientEntry(kWS_CONTEXT* ctx, int index) {
    // index counts down over the client entries. With the listener in entry 0 and index 1, entry 0
    // is skipped, entry 1 lowers index to 0 and entry 2 is returned.
    for (RTS_I32 i = 0; i < ctx->iCountOfSockets; ++i) {
        kWS_POLLFD* pfd = &ctx->pollFds[i];
        // A listener handle of 0 means there is none, and every entry then counts as a client.
        if (ctx->hListenSocket != 0 && pfd->fd == ctx->hListenSocket) continue;
        if (index-- == 0) return pfd;
    }
    return nullptr;
}

void CopyText(char* dst, size_t dstSize, const char* src, size_t srcSize) {
    // The source length is bounded, so a source without a terminator is not read past its end. A
    // longer text is cut: with 16 bytes, 15 characters are kept and the zero goes into the last
    // one.
    size_t n = strnlen(src, srcSize);
    if (n >= dstSize) n = dstSize - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

void FillState(kWS_CONTEXT* ctx, fc_getstate_struct* p, bool withUrl) {
    // The listener is in the socket count but is no client: 5 sockets with a listener give 4
    // clients.
    RTS_I32 clients = ctx->iCountOfSockets - (ctx->hListenSocket != 0 ? 1 : 0);
    if (clients < 0) clients = 0;
    // The reported count never exceeds the rows of the structure, so a caller can use it as a loop
    // bound.
    if (clients > CLIENT_STATE_ROWS) clients = CLIENT_STATE_ROWS;
    const RTS_UI32 count = static_cast<RTS_UI32>(clients);
    std::memcpy(p->pBuffer, &count, sizeof(count));
    // A caller that asks for the count alone has no room for rows, so this return must stay ahead
    // of the memset calls.
    if (p->size == sizeof(RTS_UI32)) return;
    if (withUrl) {
        ClientStateEx* st = static_cast<ClientStateEx*>(p->pBuffer);
        // Cleared rows keep old buffer contents from showing up where a client has no url or no
        // socket is found.
        std::memset(st->rows, 0, sizeof(st->rows));
    } else {
        ClientState* st = static_cast<ClientState*>(p->pBuffer);
        std::memset(st->rows, 0, sizeof(st->rows));
    }
    for (int i = 0; i < clients; ++i) {
        kWS_POLLFD* pfd = ClientEntry(ctx, i);
        kWS_SOCKET* kws = pfd != nullptr ? kWS_fromHandle(ctx, pfd->fd) : nullptr;
        // The row stays zero but is still part of the count, so a caller can meet an empty address
        // within the reported range.
        if (kws == nullptr) continue;
        if (withUrl) {
            ClientStateRowEx& row = static_cast<ClientStateEx*>(p->pBuffer)->rows[i];
            CopyText(row.addr, 16, kws->peerAddress, sizeof(kws->peerAddress));
            row.refresh = kws->sessionData.defaultRefreshMin;
            // Only sessions of kind 2 have their url copied; for the others the field stays empty.
            if (kws->sessionData.kind == 2) CopyText(row.url, sizeof(row.url), kws->opcua.url, sizeof(kws->opcua.url));
        } else {
            ClientStateRow& row = static_cast<ClientState*>(p->pBuffer)->rows[i];
            CopyText(row.addr, 16, kws->peerAddress, sizeof(kws->peerAddress));
            row.refresh = kws->sessionData.defaultRefreshMin;
        }
    }
}

void GetState(fc_getstate_struct* p, bool ex) {
    if (p == nullptr) return;
    if (p->pBuffer == nullptr) {
        p->result = ERR_PARAMETER;
        return;
    }
    // The size tells which layout the caller was built for. Only the extended call also accepts
    // the size of a bare count.
    const bool sizeOk = ex ? (p->size == sizeof(ClientStateEx) || p->size == sizeof(RTS_UI32))
                           : p->size == sizeof(ClientState);
    if (!sizeOk) {
        p->result = ERR_WRONG_SIZE;
        return;
    }
    // Held until the copy is done, so the server and its sockets stay in place while FillState
    // walks them.
    bool locked = BrisaEnterRequestLock();
    kWS_CONTEXT* ctx = BrisaContext();
    if (ctx == nullptr) {
        p->result = ERR_FAILED;
    } else {
        FillState(ctx, p, ex);
        p->result = ERR_OK;
    }
    BrisaLeaveRequestLock(locked);
}

}  // namespace

extern "C" void fc_getparameter(fc_getparameter_struct* p) { GetParameter(p); }
// GetParameter tests for null itself, so both names can pass p straight on.
extern "C" void getparameterfun(fc_getparameter_struct* p) { GetParameter(p); }

extern "C" void fc_setparameter(fc_setparameter_struct* p) {
    // The id and value are passed as they come; SetParameter refuses unknown ids.
    if (p != nullptr) p->result = SetParameter(p->id, p->value);
}
extern "C" void setparameterfun(fc_setparameter_struct* p) {
    if (p != nullptr) p->result = SetParameter(p->id, p->value);
}

extern "C" void fc_getstate(fc_getstate_struct* p) { GetState(p, false); }
// Unlike the other pairs, these two names differ: this one fills rows with a url and accepts the
// count-only size, while fc_getstate takes only the full plain layout.
extern "C" void getstatefun(fc_getstate_struct* p) { GetState(p, true); }
