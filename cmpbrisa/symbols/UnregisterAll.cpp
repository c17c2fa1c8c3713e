// "unregall": drops every registration of a session.
#include "Brisa.h"

#include "RegTree.h"

namespace {

// Removes the session's registrations one by one from the head of its list.
void RemoveAll(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session) {
    (void)context;
    (void)kws;
    if (session == nullptr || session->kind == 2) return;
    while (RegEntry* head = static_cast<RegEntry*>(session->head)) {
        // Every round shortens the list by its head, whatever the silent removal reports.
        if (UnregisterSymbolSilent(session, head->path) != ERR_NONE) RemoveRegEntry(session, head);
    }
    session->pushCursor = nullptr;
    session->pushIndex = 0;
}

}  // namespace

int UnregisterAllSymbols(BRISA_HANDLER_ARGS) {
    (void)tokens;
    (void)count;
    (void)commandIndex;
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
    if (kws->sessionToken[0] == '\0') {
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "unregall", "", ERR_LOGIN_REQUIRED,
                          "Please log in.", nullptr);
    }
    RemoveAll(context, kws, session);
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "unregall");
    b.Fmt("1}");
    return b.Send(kws, ERR_NONE);
}

int UnregisterAllSymbols(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, int bSilent) {
    (void)bSilent;
    return UnregisterAllSymbols(context, kws, session, nullptr, nullptr, 0, -1, -1, nullptr, 0);
}
