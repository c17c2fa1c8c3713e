// Upgrade request parse, sub-protocol selection and the 101 response.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "CmpBrisaImports.h"
#include "kws_internal.h"

// Takes a connection from its first request bytes to WebSocket mode. kWS_handshake_request gathers
// the text in rxPayload for kws_handshake, which reads the headers into the record, selects a row
// of the protocol table and calls kws_accept to send the 101 and run the OPEN callback. An OPC UA
// request also has its target parsed and asks the selected row for admission; while that is
// pending, the record keeps its headers, and kws_service_pending_upgrades finishes the upgrade in
// a later cycle. The OPEN callback may release the record; result 2 reports this, and the record
// must not be touched then.
#define kWS_KEY_GUID "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
#define kWS_RESPONSE_OFFSET 146

// Compared as prefixes without regard to case; a request that starts with none of them is not
// parsed, and kWS_handshake_request refuses it once the buffer is full.
static const char* const s_requestLines[] = {"GET /KorvelWS", "GET /PeltoWS", "GET /kWSOPCUA"};

static bool kws_is_ows(char c) { return c == ' ' || c == '\t'; }

// Copies the value between p and the line end (CR) without the white space around it.
static void kws_copy_value(const char* p, const char* cr, char* field, size_t size) {
    while (p < cr && kws_is_ows(*p)) p++;
    while (cr > p && kws_is_ows(cr[-1])) cr--;
    size_t n = (size_t)(cr - p);
    if (n > size - 1) n = size - 1;
    memcpy(field, p, n);
    field[n] = '\0';
}

// Decimal digits at p; false when there are none or the number does not fit into 32 bits.
static bool kws_parse_uint(const char* p, const char* end, RTS_UI32* value, const char** after) {
    RTS_UI32 v = 0;
    const char* s = p;
    bool fits = true;
    while (p < end && *p >= '0' && *p <= '9') {
        RTS_UI32 d = (RTS_UI32)(*p - '0');
        // Tests before multiplying, since v would wrap. At v = 429496729 the digit 5 still fits
        // and gives 4294967295, while the digit 6 has the limit 429496728 and fails. The scan goes
        // on so that after lies behind the whole number.
        if (v > (0xFFFFFFFFu - d) / 10) fits = false;
        v = v * 10 + d;
        p++;
    }
    *value = fits ? v : 0xFFFFFFFFu;
    if (after) *after = p;
    return p != s && fits;
}

static int kws_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies one percent-encoded segment (ended by "/", an apostrophe, a blank, CR, LF or NUL) decoded
// into field. False for a broken escape, an encoded NUL or a decoded text over size - 1 bytes.
static bool kws_decode_segment(const char** pp, char* field, size_t size) {
    const char* p = *pp;
    size_t n = 0;
    bool ok = true;
    while (*p && *p != '/' && *p != '\'' && *p != '\r' && *p != '\n' && *p != ' ') {
        char c = *p++;
        if (c == '%') {
            int hi = kws_hex_digit(p[0]);
            // The second digit is read only if the first is valid, so an escape cut off by the end
            // of the text, as in "%", does not read past the terminator. Good input "%41" gives 4
            // * 16 + 1 = 65, the letter A.
            int lo = hi < 0 ? -1 : kws_hex_digit(p[1]);
            if (lo < 0) {
                ok = false;
                continue;
            }
            c = (char)(hi * 16 + lo);
            p += 2;
            if (c == '\0') ok = false;
        }
        // A decoded "/" lands here as text and does not end the segment: "a%2Fb" becomes "a/b".
        if (n < size - 1)
            field[n++] = c;
        else
            ok = false;
    }
    field[n] = '\0';
    *pp = p;
    return ok;
}

// "/'url'" then optionally "/user" and "/password", both percent-encoded.
static int kws_parse_opcua_target(kWS_SOCKET* kws, const char* text) {
    // "GET /kWSOPCUA" has 13 characters. A target of /'url'/op/p%2Fw behind it yields the url, the
    // user op and the password p/w.
    const char* p = text + 13;
    if (p[0] != '/' || p[1] != '\'') {
        kws_log(LOG_ERROR, "The URL to the OPC UA Server is missing (kWSOPCUA).");
        return 1;
    }
    p += 2;
    size_t n = 0;
    while (n < sizeof(kws->opcua.url) - 1 && p[n] && p[n] != '\'' && p[n] != '\r' && p[n] != '\n') n++;
    memcpy(kws->opcua.url, p, n);
    kws->opcua.url[n] = '\0';
    // A URL longer than the field stops the scan before its closing apostrophe, so it is refused
    // here and not used cut.
    if (p[n] != '\'') {
        kws_log(LOG_ERROR, "The URL to the OPC UA Server must be between apostrophs.");
        return 1;
    }
    p += n + 1;
    kws->opcua.user[0] = '\0';
    kws->opcua.password[0] = '\0';
    char* fields[2] = {kws->opcua.user, kws->opcua.password};
    // Both parts are optional and stay empty when absent. The limit passed for both is the size of
    // user, so password must not be the smaller field.
    for (int f = 0; f < 2 && *p == '/'; f++) {
        p++;
        if (!kws_decode_segment(&p, fields[f], sizeof(kws->opcua.user))) {
            memset(kws->opcua.user, 0, sizeof(kws->opcua.user));
            memset(kws->opcua.password, 0, sizeof(kws->opcua.password));
            kws_log(LOG_ERROR, "The user or password for the OPC UA Server is not valid (kWSOPCUA).");
            return 1;
        }
    }
    return 0;
}

// Matches names without regard to case and ignores headers outside the list. A repeated header
// overwrites the earlier value, so the request can be parsed again from the start when more bytes
// arrive.
static void kws_read_header(kWS_SOCKET* kws, const char* line, const char* cr) {
    struct Hdr {
        const char* name;
        char* field;
        size_t size;
    };
    const Hdr hdrs[] = {{"Host:", kws->hdrHost, sizeof(kws->hdrHost)},
                        {"Connection:", kws->hdrConnection, sizeof(kws->hdrConnection)},
                        {"Upgrade:", kws->hdrUpgrade, sizeof(kws->hdrUpgrade)},
                        {"Origin:", kws->hdrOrigin, sizeof(kws->hdrOrigin)},
                        {"Sec-Websocket-Key:", kws->hdrKey, sizeof(kws->hdrKey)},
                        {"Sec-Websocket-Protocol:", kws->hdrProtocol, sizeof(kws->hdrProtocol)}};
    size_t lineLen = (size_t)(cr - line);
    static const char ver[] = "Sec-Websocket-Version:";
    if (lineLen >= sizeof(ver) - 1 && strncasecmp(line, ver, sizeof(ver) - 1) == 0) {
        const char* p = line + sizeof(ver) - 1;
        while (p < cr && kws_is_ows(*p)) p++;
        RTS_UI32 v = 0;
        // A number beyond a byte is no version: it reads 0 and is refused.
        if (!kws_parse_uint(p, cr, &v, nullptr) || v > 0xFF) v = 0;
        kws->hdrVersion = (RTS_UI8)v;
        return;
    }
    for (const Hdr& h : hdrs) {
        size_t n = strlen(h.name);
        if (lineLen >= n && strncasecmp(line, h.name, n) == 0) {
            kws_copy_value(line + n, cr, h.field, h.size);
            return;
        }
    }
}

// "chat.V2.3" splits into the name chat, major 2 and minor 3. It matches a row chat with major 2
// and maxMinor 3 or more; the major has to be equal.
static bool kws_select_versioned(kWS_CONTEXT* context, kWS_SOCKET* kws) {
    const char* prot = kws->hdrProtocol;
    const char* v = strstr(prot, ".V");
    if (!v) v = strstr(prot, ".v");
    if (!v) return false;
    size_t nameLen = (size_t)(v - prot);
    const char* end = prot + strlen(prot);
    // Major: the number behind the letter; minor: the number behind the next ".", else 0.
    RTS_UI32 major = 0, minor = 0;
    const char* after = nullptr;
    // A missing number leaves after at its start and counts as 0, while a number too large moves
    // after and is refused.
    if (!kws_parse_uint(v + 2, end, &major, &after) && after != v + 2) return false;
    const char* dot = strchr(v + 2, '.');
    if (dot && !kws_parse_uint(dot + 1, end, &minor, &after) && after != dot + 1) return false;
    for (kWS_PROTOCOL* row = context->settings.protocols; row && row->callback; row++) {
        // The name before the version is the row's whole name.
        if (row->name && strlen(row->name) == nameLen && strncasecmp(row->name, prot, nameLen) == 0 &&
            row->major == major && row->maxMinor >= minor) {
            kws->protocol = row;
            kws->protocolMinor = minor;
            return true;
        }
    }
    return false;
}

// Tries the plain name against rows of major 0, then the versioned form. The first row serves as
// default only when the client named no protocol; an unknown name is refused.
static int kws_select_protocol(kWS_CONTEXT* context, kWS_SOCKET* kws) {
    bool found = false;
    for (kWS_PROTOCOL* row = context->settings.protocols; row && row->callback; row++) {
        if (row->name && strcasecmp(row->name, kws->hdrProtocol) == 0 && row->major == 0) {
            kws->protocol = row;
            kws->protocolMinor = 0;
            found = true;
            break;
        }
    }
    if (!found) found = kws_select_versioned(context, kws);
    if (found) {
        kws_log(LOG_INFO, "Protocol %s OK.", kws->hdrProtocol);
        return 0;
    }
    if (kws->hdrProtocol[0] == '\0') {
        kws_log(LOG_INFO, "defaulting to prot 0 handler.");
        kws->protocol = context->settings.protocols;
        kws->protocolMinor = 0;
        return 0;
    }
    kws_log(LOG_ERROR, "No protocol from list \"%s\" supported.", kws->hdrProtocol);
    return 1;
}

// Clears the header fields in one sweep from hdrHost on, so they have to lie together, hdrHost
// first, within kWS_HEADER_BLOCK_SIZE bytes.
static void kws_clear_headers(kWS_SOCKET* kws) { memset(kws->hdrHost, 0, kWS_HEADER_BLOCK_SIZE); }

static void kws_set_send_buffer(kWS_SOCKET* kws) {
    ISysSocket2* itf = kws_itf(kws->hSocket);
    if (!itf) return;
    RTS_HANDLE os = kws_os(kws->hSocket);
    RTS_I32 before = 0, len = 4, size = kWS_SEND_BUFFER_SIZE;
    itf->getOption(os, SOCKET_SOL, SOCKET_SO_SNDBUF, &before, &len);
    RTS_RESULT r = itf->setOption(os, SOCKET_SOL, SOCKET_SO_SNDBUF, &size, 4);
    if (r != ERR_OK)
        kws_log(LOG_WARNING, "SysSockSetOption2(%08X,SOCKET_SOL,SO_SNDBUF,%d) failed(%ld). Actual Value: %ld",
                kws_hx(kws->hSocket), kWS_SEND_BUFFER_SIZE, (long)r, (long)before);
    RTS_I32 now = 0;
    len = 4;
    // Reads the size back because the system may grant another value than requested; Linux, for
    // example, doubles it.
    itf->getOption(os, SOCKET_SOL, SOCKET_SO_SNDBUF, &now, &len);
    kws_log(LOG_INFO, "Send Buffer Size for Socket %08X: %ld", kws_hx(kws->hSocket), (long)now);
}

int kws_protocol_callback(kWS_SOCKET** ppkws, int reason, void* data, int len) {
    kWS_SOCKET* kws = *ppkws;
    if (!kws || !kws->protocol || !kws->protocol->callback) return 0;
    // The callback gets a copy of the pointer and may set it to null when it releases the record.
    // The record is therefore not read after the call; callers have to look at *ppkws.
    kWS_SOCKET* local = kws;
    int r = kws->protocol->callback(kws->protocol->context, &local, reason, &kws->sessionData, data, len);
    *ppkws = local;
    return r;
}

extern "C" int kWS_handshake_response(kWS_CONTEXT* context, kWS_SOCKET* kws) {
    if (kws->hdrHost[0] == '\0' || kws->hdrKey[0] == '\0') {
        kws_log(LOG_DEBUG, "PARSER: handshake missing tokens.");
        kws_clear_headers(kws);
        return -1;
    }
    char* buf = (char*)context->serviceBuffer;
    // The client checks the accept value against its own hash of key and GUID, so the key text is
    // used as sent, without decoding it.
    int n = snprintf(buf, kWS_SERVICE_BUFFER_SIZE, "%s" kWS_KEY_GUID, kws->hdrKey);
    unsigned char digest[20];
    kWS_SHA1((const unsigned char*)buf, (size_t)n, digest);
    if (b64_encode_string2(digest, 20, buf, kWS_RESPONSE_OFFSET) < 0) {
        kws_log(LOG_WARNING, "Base64 encoded hash too long.");
        kws_clear_headers(kws);
        return -1;
    }
    char accept[32];
    // 20 digest bytes give 28 Base64 characters, 29 with the terminator. The hash text stays in
    // front of kWS_RESPONSE_OFFSET, where the response is built in the same buffer.
    memcpy(accept, buf, 29);
    memset(&kws->sessionData, 0, sizeof(kws->sessionData));
    char* resp = buf + kWS_RESPONSE_OFFSET;
    int len = snprintf(resp, kWS_SERVICE_BUFFER_SIZE - kWS_RESPONSE_OFFSET,
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: %s%s%s\r\n\r\n",
                       accept, kws->hdrProtocol[0] ? "\r\nSec-WebSocket-Protocol: " : "", kws->hdrProtocol);
    // A partial write counts as failure, since nothing here sends the rest. The state becomes open
    // only behind this check.
    if (kWS_write(kws, resp, len, kWS_WRITE_HTTP) != len) {
        kws_log(LOG_DEBUG, "handshake: ERROR writing to socket.");
        kws_clear_headers(kws);
        return -1;
    }
    kws->state = WSI_STATE_OPEN;
    kws->rxState = kWS_RX_HEADER;
    return 0;
}

// The OPC UA admission of the selected row (reason 6, then 7 while pending): 0, -1 or kWS_FILTER_PENDING.
static int kws_opcua_admission(kWS_CONTEXT* context, kWS_SOCKET* kws, int reason) {
    if (!kws->protocol || !kws->protocol->callback) return 0;
    kWS_SOCKET* local = kws;
    int r = kws->protocol->callback(context, &local, reason, &kws->sessionData, nullptr, 0);
    return r == -1 || r == kWS_FILTER_PENDING ? r : 0;
}

// The acceptance after the admission: the 101, the OPEN callback, WebSocket mode.
// 0 accepted, 1 failed, 2 the OPEN callback released the record.
static int kws_accept(kWS_CONTEXT* context, kWS_SOCKET* kws) {
    if (kWS_handshake_response(context, kws) != 0) {
        kws_log(LOG_INFO, "handshake has failed the connection.");
        return 1;
    }
    kWS_SOCKET* local = kws;
    kws_protocol_callback(&local, kWS_STATE_OPEN, nullptr, 0);
    // After a release by the callback kws is no longer valid, so the lines below must not run.
    if (!local) return 2;
    kws->mode = kWS_MODE_WEBSOCKET;
    kws_log(LOG_DEBUG, "Websocket data buffer size %d.", kWS_SEND_BUFFER_SIZE);
    kws_set_send_buffer(kws);
    if (kws->protocol == context->settings.protocols) kWS_set_timeout(kws, kWS_TIMEOUT_IDLE, kWS_IDLE_TIMEOUT_S);
    kws_log(LOG_INFO, "WebSocket V%02d connection accepted.", kws->hdrVersion);
    return 0;
}

// Parses one complete request held in text (NUL-terminated within len+1 bytes).
// 0 accepted or not (yet) a complete upgrade request, 1 failed, 2 the OPEN callback released the record.
static int kws_handshake(kWS_CONTEXT* context, kWS_SOCKET* kws, const char* text) {
    bool opcua = strncasecmp(text, "GET /kWSOPCUA", 13) == 0;
    bool known = false;
    for (const char* line : s_requestLines) known = known || strncasecmp(text, line, strlen(line)) == 0;
    if (!known) return 0;
    const char* cr = strstr(text, "\r\n");
    if (!cr) return 0;
    const char* p = cr + 2;
    for (;;) {
        if (p[0] == '\r' && p[1] == '\n') break;
        const char* end = strstr(p, "\r\n");
        if (!end) return 0;  // incomplete: wait for more bytes
        kws_read_header(kws, p, end);
        p = end + 2;
    }
    if (opcua && kws_parse_opcua_target(kws, text)) return 1;
    kws->opcuaRequest = opcua ? 1 : 0;
    // Tells kWS_handshake_request that a result of 0 means accepted or pending rather than
    // incomplete, so it has to be set after the header loop.
    kws->flags |= kWS_FLAG_REQUEST_SEEN;
    kws->mode = kWS_MODE_HEADERS;
    kWS_set_timeout(kws, kWS_TIMEOUT_NONE, 0);
    // Connection only has to be present, while Upgrade has to be the single word websocket, in
    // upper or lower case.
    if (kws->hdrHost[0] == '\0' || kws->hdrConnection[0] == '\0' || strcasecmp(kws->hdrUpgrade, "websocket") != 0)
        return 1;
    if (kws_select_protocol(context, kws)) return 1;
    memset(&kws->sessionData, 0, sizeof(kws->sessionData));
    if (kws->hdrVersion != 13) {
        kws_log(LOG_WARNING, "Unsupportted websocket version %d.", kws->hdrVersion);
        return 1;
    }
    if (opcua) {
        int r = kws_opcua_admission(context, kws, kWS_STATE_OPCUA_FILTER);
        if (r == -1) return 1;
        // The answer waits for the admission (kws_service_pending_upgrades).
        if (r == kWS_FILTER_PENDING) {
            kws->upgradePending = 1;
            return 0;
        }
    }
    return kws_accept(context, kws);
}

// Pending OPC UA admissions, once per service cycle.
void kws_service_pending_upgrades(kWS_CONTEXT* context) {
    int i = 0;
    // The index advances only when entry i stays in place. If there are 3 sockets and the one at 1
    // is released, the former entry 2 now sits at 1 and is examined next.
    while (i < context->iCountOfSockets) {
        kWS_SOCKET* kws = kWS_fromHandle(context, context->pollFds[i].fd);
        if (!kws || !kws->upgradePending) {
            i++;
            continue;
        }
        int r = kws_opcua_admission(context, kws, kWS_STATE_OPCUA_PENDING);
        if (r == kWS_FILTER_PENDING) {
            i++;
            continue;
        }
        kws->upgradePending = 0;
        if (r != -1) r = kws_accept(context, kws);
        if (r == 2) continue;  // released by its OPEN callback
        if (r != 0) {
            kws_clear_headers(kws);
            kws_log(LOG_DEBUG, "closing connection at kWS_read failed.");
            RTS_I32 before = context->iCountOfSockets;
            kWS_close_and_free_session(context, &kws, kWS_CLOSE_PROTOCOL);
            if (context->iCountOfSockets < before) continue;  // the last entry moved into this one
        }
        i++;
    }
}

extern "C" int kWS_handshake_request(kWS_CONTEXT* context, kWS_SOCKET* kws, char** ppText, int len) {
    if (!context || !kws || !ppText || !*ppText || len <= 0) return 0;
    // Collect the request in the record: it may arrive in several reads.
    // A NUL ends the text (a handed-over request carries one).
    const void* nul = memchr(*ppText, 0, (size_t)len);
    if (nul) len = (int)((const char*)nul - *ppText);
    if (len == 0) return 0;
    RTS_UI32 room = kWS_SERVICE_BUFFER_SIZE - kws->requestLen;
    RTS_UI32 take = (RTS_UI32)len < room ? (RTS_UI32)len : room;
    // The bytes may already lie at their target when the caller read straight into rxPayload;
    // memmove also copes with an overlapping source.
    if ((char*)kws->rxPayload + kws->requestLen != *ppText) memmove(kws->rxPayload + kws->requestLen, *ppText, take);
    kws->requestLen += take;
    // requestLen can reach kWS_SERVICE_BUFFER_SIZE, so rxPayload needs one byte more than that for
    // the terminator.
    kws->rxPayload[kws->requestLen] = 0;
    *ppText += take;
    int r = kws_handshake(context, kws, (const char*)kws->rxPayload);
    if (r == 0 && !(kws->flags & kWS_FLAG_REQUEST_SEEN)) {
        if (kws->requestLen < kWS_SERVICE_BUFFER_SIZE && take == (RTS_UI32)len) return 0;  // wait for more
        r = 1;  // no complete request within the room the record has
    }
    if (r == 2) return 2;
    if (r != 0) {
        kws_clear_headers(kws);
        return 1;
    }
    // The request text is consumed, so rxPayload and the receive counters start afresh for what
    // follows.
    kws->requestLen = 0;
    kws->rxHead = 0;
    kws->rxInMessage = 0;
    kws->rxCtlHead = 0;
    return 0;
}
