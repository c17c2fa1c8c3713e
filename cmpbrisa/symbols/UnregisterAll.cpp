// "unregall": drops every registration of a session.
#include "Brisa.h"

#include <cstring>

#include "CmpBrisaImports.h"
#include "RegTree.h"

namespace {

// Removes the session's registrations one by one from the head of its list.
void RemoveAll(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session) {
    (void)context;
    (void)kws;
    // Sessions of kind 2 are left untouched, here as in the socket loop of CheckSessionInterface.
    if (session == nullptr || session->kind == 2) return;
    // The head is read afresh each round because the entry just handled is no longer in the list.
    while (RegEntry* head = static_cast<RegEntry*>(session->head)) {
        // Every round shortens the list by its head, whatever the silent removal reports.
        if (UnregisterSymbolSilent(session, head->path) != ERR_NONE) RemoveRegEntry(session, head);
    }
    // The cursor may point at an entry that has just been removed, so it has to be reset together
    // with its index.
    session->pushCursor = nullptr;
    session->pushIndex = 0;
}

}  // namespace

int UnregisterAllSymbols(BRISA_HANDLER_ARGS) {
    // The null arguments choose the mode: no out buffer removes silently, a buffer without text
    // sends the unasked "unregall":2 message, and both together answer a client's command.
    if (out == nullptr) {
        RemoveAll(context, kws, session);
        return ERR_NONE;
    }
    if (text == nullptr) {
        // The application's symbols vanished: tell the client with a fresh uuid.
        RemoveAll(context, kws, session);
        char uuid[BRISA_TOKEN_LEN + 1] = "";
        CreateUUID(uuid, sizeof(uuid), 0);
        ReplyBuilder b(out, outSize);
        b.Fmt("{\"uuid\":\"%s\",\"unregall\":2}", uuid);
        return b.Send(kws, ERR_NONE);
    }
    // The checks run before anything is removed, so a refused command leaves the registrations as
    // they were.
    int checked = CheckCommand(BRISA_HANDLER_PASS, CHECKS_UNREGALL, nullptr);
    if (checked != ERR_NONE) return checked;
    RemoveAll(context, kws, session);
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "unregall");
    b.Fmt("1}");
    return b.Send(kws, ERR_NONE);
}

void CheckSessionInterface(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, RTS_HANDLE h, char* out,
                           int outSize) {
    // Acts only on the change from a valid handle to an invalid one. Later calls find s_hInterface
    // already invalid and do not clear the sessions again.
    if (RTS_HANDLE_VALID(s_hInterface) && !RTS_HANDLE_VALID(h)) {
        // The handles of every registration belong to the vanished symbols.
        for (RTS_I32 i = 0; context != nullptr && i < context->iCountOfSockets; i++) {
            RTS_HANDLE fd = context->pollFds[i].fd;
            // The listening socket is in the same poll list but is not a client connection.
            if (context->hListenSocket != 0 && fd == context->hListenSocket) continue;
            kWS_SOCKET* other = kWS_fromHandle(context, fd);
            // A session without registrations has lost nothing and is not marked by this loop.
            if (other == nullptr || other->sessionData.kind == 2 || other->sessionData.head == nullptr) continue;
            RemoveAll(context, other, &other->sessionData);
            // Only the mark is set here. The message goes out when this function is next called
            // for that session, with that call's own socket and buffer.
            other->sessionData.symbolsGone = 1;
        }
        // The calling session is marked even when it had no registrations, so it gets the message
        // within this same call.
        if (session != nullptr) session->symbolsGone = 1;
    }
    // The handle is stored when the old or the new one is invalid, which covers both losing and
    // gaining an application. This has to follow the comparison above, which needs the old value.
    if (!RTS_HANDLE_VALID(s_hInterface) || !RTS_HANDLE_VALID(h)) s_hInterface = h;
    if (session == nullptr || !session->symbolsGone) return;
    // Cleared before sending, so the message is tried once per loss whatever the send returns.
    session->symbolsGone = 0;
    // The null text with a real out buffer selects the message to the client.
    UnregisterAllSymbols(context, kws, session, nullptr, nullptr, 0, -1, -1, out, outSize);
}

int UnregisterAllSymbols(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, int bSilent) {
    (void)bSilent;
    // The null out buffer selects the silent mode, so nothing is sent whatever bSilent says.
    return UnregisterAllSymbols(context, kws, session, nullptr, nullptr, 0, -1, -1, nullptr, 0);
}

// Diagnostics: every data type of the running application, and the values of its
// enumerations, into the own log.
void DisplayAllTypes() {
    if (pfIecVarAccGetFirstInterface == nullptr || pfIecVarAccGetNumOfTypes == nullptr ||
        pfIecVarAccGetTypeNodeByIndex == nullptr || pfIecVarAccGetTypeName == nullptr ||
        pfIecVarAccGetTypeDesc == nullptr || pfIecVarAccGetTypeClassFromType == nullptr)
        return;
    RTS_HANDLE hInterface = pfIecVarAccGetFirstInterface(0);
    if (hInterface == RTS_INVALID_HANDLE || hInterface == 0) return;
    RTS_RESULT result = 0;
    const RTS_UI32 numTypes = pfIecVarAccGetNumOfTypes(hInterface, &result);
    for (RTS_UI32 i = 0; i < numTypes; i++) {
        result = 0;
        RTS_IEC_HANDLE hType = pfIecVarAccGetTypeNodeByIndex(hInterface, i, &result);
        if (result != 0 || hType == static_cast<RTS_IEC_HANDLE>(RTS_INVALID_HANDLE)) continue;
        const char* name = pfIecVarAccGetTypeName(hInterface, hType, &result);
        // Without a log function there is no output to produce, so the type is passed over before
        // its description is fetched.
        if (result != 0 || name == nullptr || pfLogAdd == nullptr) continue;
        TypeDesc desc;
        memset(&desc, 0, sizeof(desc));
        pfIecVarAccGetTypeDesc(hInterface, hType, &desc);
        // The class is asked for in four modes, and cls keeps the order of this array. The log
        // line prints mode 1 before mode 0, so its columns do not follow the array.
        const RTS_UI32 modes[4] = {0, 1, 2, 4};
        RTS_I32 cls[4];
        for (int m = 0; m < 4; m++) cls[m] = pfIecVarAccGetTypeClassFromType(hInterface, hType, modes[m], &result);
        BrisaLog(LOG_INFO, "TypeIndex: %d, Name: %s, TypeDesc: %d, baseType: %d, Type: %d, pouType: %d, enumType: %d",
                 static_cast<int>(i), name, static_cast<int>(desc.typeClass), static_cast<int>(cls[1]),
                 static_cast<int>(cls[0]), static_cast<int>(cls[2]), static_cast<int>(cls[3]));
        // One match among the description and the four modes is enough to treat the type as an
        // enumeration.
        const bool isEnum = desc.typeClass == TYPE3_ENUM || cls[0] == TYPE3_ENUM || cls[1] == TYPE3_ENUM ||
                            cls[2] == TYPE3_ENUM || cls[3] == TYPE3_ENUM;
        if (!isEnum || pfIecVarAccGetEnumValues == nullptr) continue;
        RTS_UI16 n = 0;
        result = 0;
        IecEnumValue* values = pfIecVarAccGetEnumValues(hInterface, hType, &n, &result);
        if (result != 0 || n < 1 || values == nullptr) continue;
        for (RTS_UI16 k = 0; k < n; k++) {
            const char* entry = values[k].pszName;
            // An entry without a name is logged as "(null)" with value -1 in place of its stored
            // value.
            BrisaLog(LOG_INFO, "\t\tEnum %d Name: %s, Value: %d", static_cast<int>(k), entry ? entry : "(null)",
                     entry ? static_cast<int>(static_cast<RTS_I32>(values[k].value)) : -1);
        }
    }
}
