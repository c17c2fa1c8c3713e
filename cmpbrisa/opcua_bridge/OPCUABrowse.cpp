// "browse" on OPC UA nodes: the children of one node, written straight into the reply.
#include "OPCUABridge.h"

#include <string.h>

namespace {

// Write position shared by BrowseOPCUA and its callback. data points into the reply just behind
// the header, and used counts the bytes of complete children, each ending in a comma; the
// terminating NUL is not counted.
struct BrowseContext {
    char* data;
    int capacity;
    int used;
};

// Appends one child as a JSON object at the write position. used moves only once the whole object
// fits, so a child that is cut leaves the earlier ones intact. A skipped child returns 0, just
// like a written one.
int callbackBrowse(void* ctx, const char* name, RTS_UI16 nameLen, const void* nodeIdPtr, int nodeClass,
                   const char* typeName, RTS_UI16 typeNameLen, int isProperty) {
    BrowseContext* c = static_cast<BrowseContext*>(ctx);
    if (c == nullptr || nodeIdPtr == nullptr) return 2;
    const OPCUANodeId* id = static_cast<const OPCUANodeId*>(nodeIdPtr);
    // Children the client could not address again, or that have no name to show, are left out.
    if (name == nullptr || nameLen == 0) return 0;
    if (id->identifierType != 0 && id->identifierType != 3) return 0;
    // So are children whose node path would be longer than a request may name (cut, it would name
    // another node).
    if (id->identifierType == 3) {
        char ns[8];
        int nsLen = sprintf_s(ns, sizeof(ns), "%d|", static_cast<int>(id->namespaceIndex));
        // The namespace prefix counts towards the limit: with namespace 2 the prefix "2|" takes 2
        // characters, which leaves 253 bytes for the string identifier.
        if (static_cast<size_t>(nsLen) + id->identifier.string.length > static_cast<size_t>(kNodePathMax)) return 0;
    }
    ReplyBuilder b(c->data + c->used, c->capacity - c->used);
    b.Fmt("{\"name\":\"");
    AppendUAText(b, reinterpret_cast<const RTS_UI8*>(name), nameLen);
    if (id->identifierType == 0) {
        // The identifier as a signed 32-bit number: 4294967295 is written as -1.
        b.Fmt("\",\"fullpath\":\"%d|%ld\",\"nodeClass\":%d,", static_cast<int>(id->namespaceIndex),
              static_cast<long>(static_cast<RTS_I32>(id->identifier.numeric)), nodeClass);
    } else {
        b.Fmt("\",\"fullpath\":\"%d|", static_cast<int>(id->namespaceIndex));
        const OPCUAString& s = id->identifier.string;
        // Address 1 is the library's mark for an empty array and must not be dereferenced; the
        // path then ends after the bar.
        if (s.data != nullptr && s.length > 0 && s.data != reinterpret_cast<RTS_UI8*>(0x01))
            AppendUAText(b, s.data, s.length);
        b.Fmt("\",\"nodeClass\":%d,", nodeClass);
    }
    if (typeName != nullptr && typeNameLen > 0) {
        b.Fmt("\"typeClass\":\"");
        AppendUAText(b, reinterpret_cast<const RTS_UI8*>(typeName), typeNameLen);
        b.Fmt("\",");
    }
    if (isProperty) b.Fmt("\"property\":%s,", "true");
    // Closing the object adds one comma and the NUL, so indexes b.n and b.n + 1 must both lie
    // inside the buffer.
    if (!b.ok || b.n + 1 >= b.cap) {
        c->data[c->used] = '\0';
        return ERR_BUFFER_TOO_SMALL;
    }
    // Each field ends in a comma, so the last one is overwritten: "nodeClass":1, becomes
    // "nodeClass":1} and a new comma then separates it from the next child.
    b.out[b.n - 1] = '}';
    b.out[b.n++] = ',';
    b.out[b.n] = '\0';
    c->used += b.n;
    return 0;
}

}  // namespace

int BrowseOPCUA(BRISA_HANDLER_ARGS) {
    PrepareLastError();
    Request rq;
    int checked = StartRequest(BRISA_HANDLER_PASS, CHECKS_BRIDGE_BROWSE, rq);
    if (checked != ERR_NONE) return checked;
    if (pfkUA_Browse == nullptr) {
        BrisaLog(LOG_WARNING, "browse. No OPCUAClient-Component available.");
        return rq.Fail(ERR_NO_OPCUA_CLIENT, "No OPCUAClient-Component available.");
    }
    ReplyBuilder h(out, outSize);
    h.Head(text, tokens, uuidIndex, "browse");
    h.Fmt("{%s\"value\":[", rq.EchoM());
    if (!h.ok) return rq.Fail(ERR_BUFFER_TOO_SMALL, "Browsing failed.");
    BrowseContext bc{out + h.n, outSize - h.n, 0};
    char path[kNodePathMax + 1];
    if (NodePath(text, tokens[rq.index[0]], path) < 0) {
        BrisaLog(LOG_WARNING, "browse failed (%lu).", static_cast<unsigned long>(ERR_SYMBOL_NOT_FOUND));
        return rq.Fail(ERR_SYMBOL_NOT_FOUND, "Symbol not found.");
    }
    // On a session task the request lock is released during this call, so the callback works on bc
    // and the reply buffer alone.
    RTS_RESULT r = Unlocked([&] {
        return pfkUA_Browse(kws->opcua.hOPCUAClient, path[0] != '\0' ? path : "0|84", callbackBrowse, &bc);
    });
    if (r == 0 || r == 16) {
        // The final code depends on what was written, not on the call's result: if every child was
        // skipped, the reply is an empty list with code 16.
        if (bc.used == 0) {
            r = 16;
        } else if (bc.used >= bc.capacity - 4 || bc.data[bc.used - 1] != ',') {
            BrisaLog(LOG_WARNING, "browse. Inconsistent data.(%d, %ld, %c)", bc.used, static_cast<long>(bc.capacity),
                     bc.used > 0 ? bc.data[bc.used - 1] : '!');
            return rq.Fail(ERR_NO_CALLBACK, "Internal error.");
        } else {
            r = 0;
            // Drops the comma after the last child.
            bc.used--;
        }
        // Copies four bytes including the NUL, but the length sent counts three.
        memcpy(bc.data + bc.used, "]}}", 4);
        return SendReply(kws, out, h.n + bc.used + 3, static_cast<int>(r));
    }
    BrisaLog(LOG_WARNING, "browse failed (%lu).", static_cast<unsigned long>(r));
    if (r == ERR_SYMBOL_NOT_FOUND) return rq.Fail(ERR_SYMBOL_NOT_FOUND, "Symbol not found.");
    return rq.Fail(static_cast<int>(r), "Browsing failed.");
}
