// IEC value of a type description to JSON text.
#include <cstring>

#include "SymbolsLocal.h"

// Up to this many member handles stay in the stack part of a HandleList; a structure with 101
// members goes to the heap. Nested arrays and structures recurse with a list in each frame, so a
// larger value costs stack at every nesting level.
#define CONV_LIST_HANDLES 100

namespace {

// Error state that the helpers fill during one call of Convert3SToJSON. A nested call reports
// through its own state, and the array or member code then copies nr and res upwards, so the
// outermost caller sees the innermost failure.
struct ConvState {
    int nr = 0;
    RTS_RESULT res = ERR_OK;
};

// Both out parameters are optional. They are written on success too, so a caller then finds 0 and
// ERR_OK instead of leftovers.
int Finish(const ConvState& st, int result, int* pNr, RTS_RESULT* pResult) {
    if (pNr)
        *pNr = st.nr;
    if (pResult)
        *pResult = st.res;
    return result;
}

bool NeedsEscape(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20;
}

int EscapedWidth(unsigned char c) {
    if (c == '"' || c == '\\')
        return 2;
    return c < 0x20 ? 6 : 1;
}

// Scalar classes: reads width bytes (memcpy, any alignment) and prints them.
int ScalarText(const void* pValue, RTS_UI32 size, RTS_I16 cls, char* out, RTS_UI32 outSize, ConvState& st,
               bool& handled) {
    // It turns false just for classes missing from the first switch, which sends Convert3SToJSON
    // on to the string, array and structure code. A value that is too short still counts as
    // handled, so its 0 is final.
    handled = true;
    const unsigned char* v = static_cast<const unsigned char*>(pValue);
    RTS_UI32 need = 0;
    switch (cls) {
        case TYPE3_BOOL: case TYPE3_BYTE: case TYPE3_USINT: case TYPE3_SINT: need = 1; break;
        case TYPE3_WORD: case TYPE3_UINT: case TYPE3_INT: need = 2; break;
        case TYPE3_DWORD: case TYPE3_UDINT: case TYPE3_TIME: case TYPE3_DATE: case TYPE3_DATEANDTIME:
        case TYPE3_TIMEOFDAY: case TYPE3_DINT: case TYPE3_REAL: need = 4; break;
        case TYPE3_LREAL: need = 8; break;
        default: handled = false; return 0;
    }
    // Stops before memcpy would read past the value, for example an LREAL described with 4 bytes.
    // A size above need is accepted and the surplus ignored.
    if (size < need) {
        st.nr = 2;
        return 0;
    }
    int n = -1;
    switch (cls) {
        case TYPE3_BOOL: n = SymPrintf(out, outSize, "%s", v[0] == 1 ? "true" : "false"); break;
        case TYPE3_BYTE: case TYPE3_USINT: n = SymPrintf(out, outSize, "%d", (int)v[0]); break;
        case TYPE3_SINT: n = SymPrintf(out, outSize, "%d", (int)(RTS_I8)v[0]); break;
        case TYPE3_WORD: case TYPE3_UINT: {
            RTS_UI16 w;
            memcpy(&w, v, 2);
            n = SymPrintf(out, outSize, "%d", (int)w);
            break;
        }
        case TYPE3_INT: {
            RTS_I16 w;
            memcpy(&w, v, 2);
            n = SymPrintf(out, outSize, "%d", (int)w);
            break;
        }
        case TYPE3_DINT: {
            RTS_I32 d;
            memcpy(&d, v, 4);
            n = SymPrintf(out, outSize, "%ld", (long)d);
            break;
        }
        case TYPE3_REAL: {
            float f;
            memcpy(&f, v, 4);
            // JSON has no notation for NaN or infinity, so a number that IsValidFloat rejects is
            // written as null and still counts as success.
            n = IsValidFloat(f) ? SymPrintfReal(out, outSize, "%.7g", f) : SymPrintf(out, outSize, "%s", "null");
            break;
        }
        case TYPE3_LREAL: {
            double d;
            memcpy(&d, v, 8);
            n = IsValidDouble(d) ? SymPrintfLReal(out, outSize, "%.16g", d) : SymPrintf(out, outSize, "%s", "null");
            break;
        }
        // Left for this branch are DWORD, UDINT and the time and date classes. They print as the
        // bare unsigned count, so a TIME holding 1500 becomes 1500 without quotes or unit.
        default: {
            RTS_UI32 u;
            memcpy(&u, v, 4);
            n = SymPrintf(out, outSize, "%lu", (unsigned long)u);
            break;
        }
    }
    if (n < 0)
        st.nr = 25;
    return n;
}

// Closing quote and terminator behind an escaped text of len bytes at out + 1.
int CloseQuoted(char* out, RTS_UI32 outSize, int len, ConvState& st) {
    int n = CloseJsonQuote(out, (int)outSize, len);
    if (n < 0)
        st.nr = 25;
    return n;
}

int StringText(const void* pValue, RTS_UI32 size, char* out, RTS_UI32 outSize, ConvState& st) {
    int n = PlcStringJson(pValue, size, out, outSize);
    // Two kinds of failure part here: a missing converter ends with 0, while other negative codes
    // are handed on as they are, together with ERR_BUFFERSIZE.
    if (n == PLC_TEXT_NO_CONVERTER) {
        st.nr = 30;
        return 0;
    }
    if (n < 0) {
        st.nr = 25;
        st.res = ERR_BUFFERSIZE;
    }
    return n;
}

int WStringText(const void* pValue, RTS_UI32 size, char* out, RTS_UI32 outSize, ConvState& st) {
    out[0] = '"';
    // Cannot wrap, because Convert3SToJSON has already refused an outSize below 2.
    RTS_UI32 remaining = outSize - 1;
    if (!pfSysUtilConvWStringToUTF8) {
        st.nr = 30;
        return 0;
    }
    // size counts bytes and a character takes 2, so an odd last byte is left out. The scan ends at
    // a zero character, at the end of the value or at 32767, the largest count the RTS_I16
    // argument can carry.
    RTS_UI32 maxChars = size / 2;
    const unsigned char* w = static_cast<const unsigned char*>(pValue);
    RTS_UI32 chars = 0;
    while (chars < maxChars && chars < 32767) {
        RTS_WCHAR c;
        memcpy(&c, w + 2 * chars, 2);
        if (c == 0)
            break;
        chars++;
    }
    // The capacity also travels as a signed 16-bit number; without the limit, room for 40000 bytes
    // would arrive as a negative value.
    RTS_UI32 cap = remaining > 32767 ? 32767 : remaining;
    RTS_I16 count = 0;
    RTS_RESULT r = pfSysUtilConvWStringToUTF8(static_cast<const RTS_WCHAR*>(pValue), (RTS_I16)chars, out + 1,
                                              (RTS_I16)cap, &count);
    st.res = r;
    if (r != ERR_OK || count < 0) {
        SYM_LOG(LOG_ERROR, "Convert3SToJSON.CAL_SysUtilConvWStringToUTF8 failed. (%ld-%0X)", (long)r, (unsigned)r);
        st.nr = 25;
        return -1;
    }
    // An equal count must fail as well, since the terminator needs a byte. With outSize 10,
    // remaining is 9, so 8 is the largest count and its terminator lands on out[9].
    if ((RTS_UI32)count >= remaining) {
        st.nr = 25;
        return -1;
    }
    out[1 + count] = 0;
    return CloseQuoted(out, outSize, count, st);
}

// Member handle list of a nested structure description: the caller's, a stack one or the heap.
struct HandleList {
    // A description filled by FillComponents points into this object, so the list has to live
    // until the conversion using that description has returned. It owns the heap block and must
    // not be copied, or both destructors would free the same memory.
    RTS_IEC_HANDLE local[CONV_LIST_HANDLES];
    RTS_IEC_HANDLE* heap = nullptr;
    ~HandleList() { SymFree(heap); }
};

// Second half of a two-step query. The caller's first pfIecVarAccGetTypeDesc on a zeroed
// description gives the member count; this repeats the query with an array of that size attached
// to receive the handles. The caller must have checked that the count is positive, because it
// sizes the array and the memset.
RTS_RESULT FillComponents(RTS_IEC_HANDLE hType, TypeDesc* pDesc, HandleList& list) {
    if (pDesc->_union._struct._Components)
        return ERR_OK;
    RTS_I32 n = pDesc->_union._struct._iComponents;
    RTS_IEC_HANDLE* p = list.local;
    if (n > CONV_LIST_HANDLES) {
        list.heap = static_cast<RTS_IEC_HANDLE*>(SymAlloc((RTS_UI32)n * sizeof(RTS_IEC_HANDLE)));
        if (!list.heap)
            return ERR_NOMEMORY;
        p = list.heap;
    }
    memset(p, 0, (size_t)n * sizeof(RTS_IEC_HANDLE));
    pDesc->_union._struct._Components = p;
    RTS_RESULT r = pfIecVarAccGetTypeDesc(s_hInterface, hType, pDesc);
    // Detaches the array after a failure, so the description cannot pass for a complete one;
    // StructText treats a null list as an error.
    if (r != ERR_OK)
        pDesc->_union._struct._Components = nullptr;
    return r;
}

// Writes the elements in memory order with the last index running fastest and one bracket level
// per dimension. Bounds 1..3 and 0..1 over 12 bytes give lengths 3 and 2, total 6 and elemSize 2,
// and a text such as [[1,2],[3,4],[5,6]].
int ArrayText(const void* pValue, RTS_UI32 size, TypeDesc* pDesc, char* out, RTS_UI32 outSize, ConvState& st) {
    RTS_I16 nDims = pDesc->_union._array.nDims;
    if (nDims <= 0 || nDims > 3) {
        SYM_LOG(LOG_ERROR, "Convert3SToJSON. Invalid array dimension %d.", (int)nDims);
        st.nr = 2;
        return 0;
    }
    // Dimensions that are not used keep length 1. The lengths are 64 bits wide because hi - lo + 1
    // can exceed the 32-bit range.
    RTS_I64 len[3] = {1, 1, 1};
    RTS_I64 total = 1;
    for (int d = 0; d < nDims; d++) {
        len[d] = (RTS_I64)pDesc->_union._array.bounds[d].hi - pDesc->_union._array.bounds[d].lo + 1;
        // A range with hi below lo counts as 0, which makes the total 0 and gets the array
        // refused. Multiplied as they are, two negative lengths could yield a believable positive
        // total.
        total *= len[d] > 0 ? len[d] : 0;
    }
    // Demands at least one byte per element. This also keeps the later division size / total away
    // from a zero divisor and elemSize from becoming 0.
    if (total <= 0 || total > (RTS_I64)size) {
        SYM_LOG(LOG_ERROR, "Convert3SToJSON. Invalid array dimension %d.", (int)nDims);
        st.nr = 2;
        return 0;
    }
    RTS_IEC_HANDLE hElem = pDesc->_union._array.elemTypeNode;
    TypeDesc e;
    // The zeroed description starts with a null _Components, which is what FillComponents tests.
    // It is read once and then serves all elements.
    memset(&e, 0, sizeof(e));
    RTS_RESULT r = pfIecVarAccGetTypeDesc(s_hInterface, hElem, &e);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "Convert3SToJSON.Could not get type description an an array element.(%ld)", (long)r);
        st.res = r;
        st.nr = 2;
        return 0;
    }
    HandleList list;
    if (e.typeClass == TYPE3_USERDEF) {
        if (e._union._struct._iComponents <= 0) {
            SYM_LOG(LOG_ERROR, "Convert3SToJSON. Invalid structure dimension %d.", (int)nDims);
            st.nr = 30;
            return 0;
        }
        r = FillComponents(hElem, &e, list);
        if (r != ERR_OK) {
            SYM_LOG(LOG_ERROR, "Convert3SToJSON. Could not get the type description of an array element. ErrorCode: %ld",
                    (long)r);
            st.res = r;
            st.nr = 30;
            return 0;
        }
    }
    // Two brackets per dimension, opening and closing; the comparison with <= adds the terminator.
    RTS_UI32 minRoom = nDims == 3 ? 6 : nDims == 2 ? 4 : 2;
    if (outSize <= minRoom) {
        st.nr = 25;
        return -1;
    }
    char* pos = out;
    for (int d = 0; d < nDims; d++)
        *pos++ = '[';
    *pos = 0;
    char* end = out + outSize;
    RTS_UI32 elemSize = (RTS_UI32)(size / total);
    const unsigned char* v = static_cast<const unsigned char*>(pValue);
    RTS_I64 c2 = nDims == 3 ? len[1] : len[nDims - 1];
    RTS_I64 c3 = len[2];
    for (RTS_I64 k = 0; k < total; k++) {
        int nrE = 0;
        RTS_RESULT resE = ERR_OK;
        // Recursion lets an element be a scalar, a string, a structure or another array. Its text
        // starts on the terminator of the previous piece, and the room passed shrinks as pos
        // advances.
        int n = Convert3SToJSON(v + k * elemSize, elemSize, &e, pos, (RTS_UI32)(end - pos), &nrE, &resE);
        if (n <= 0) {
            SYM_LOG(LOG_ERROR, "Convert3SToJSON failed.(%ld, %ld)", (long)nrE, (long)resE);
            st.nr = nrE;
            st.res = resE;
            return n;
        }
        pos += n;
        if (k + 1 == total)
            break;
        // The number of elements written picks the separator. With lengths 2, 2 and 2, a comma
        // follows elements 1, 3, 5 and 7, "],[" follows 2 and 6, and "]],[[" follows 4. The room
        // test leaves space for the terminator too.
        RTS_I64 written = k + 1;
        RTS_I64 remaining = end - pos;
        const char* sep = ",";
        RTS_I64 room = 1;
        if (nDims == 3 && written % c3 == 0) {
            sep = written % (len[1] * c3) == 0 ? "]],[[" : "],[";
            room = written % (len[1] * c3) == 0 ? 7 : 4;
        } else if (nDims == 2 && written % c2 == 0) {
            sep = "],[";
            room = 4;
        }
        if (remaining <= room) {
            st.nr = 25;
            return -1;
        }
        size_t sl = strlen(sep);
        memcpy(pos, sep, sl);
        pos += sl;
        *pos = 0;
    }
    RTS_I64 remaining = end - pos;
    if (remaining <= nDims) {
        st.nr = 25;
        return -1;
    }
    for (int d = 0; d < nDims; d++)
        *pos++ = ']';
    *pos = 0;
    return (int)(pos - out);
}

// Writes "name":value at pos and leaves pos behind it. The result is the length of the value
// alone, so StructText tests it just for failure and measures its text by pos. At least 2 bytes
// must be free on entry, which StructText checks, because the opening quote is stored without a
// test.
int MemberText(const void* pValue, RTS_UI32 size, RTS_IEC_HANDLE hMember, int j, char*& pos, char* end,
               ConvState& st) {
    RTS_RESULT r = ERR_OK;
    const char* name = pfIecVarAccGetNodeName(s_hInterface, hMember, &r);
    if (!name || r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "Convert3SToJSON. Could not get the name of the structure member nr. %d", j + 1);
        st.res = r;
        st.nr = 30;
        return 0;
    }
    *pos++ = '"';
    // The name as a JSON string: quote, backslash and control characters escaped.
    for (const unsigned char* c = (const unsigned char*)name; *c; c++) {
        char esc[8];
        int k;
        if (*c == '"' || *c == '\\') {
            esc[0] = '\\';
            esc[1] = (char)*c;
            k = 2;
        } else if (*c < 0x20) {
            k = SymPrintf(esc, sizeof(esc), "\\u%04x", (unsigned)*c);
        } else {
            esc[0] = (char)*c;
            k = 1;
        }
        if (end - pos <= k) {
            st.nr = 25;
            return -1;
        }
        memcpy(pos, esc, (size_t)k);
        pos += k;
    }
    // Quote, colon and terminator take 3 bytes. Asking for a fourth leaves 2 after the colon, the
    // minimum Convert3SToJSON accepts for the value.
    if (end - pos <= 3) {
        st.nr = 25;
        return -1;
    }
    *pos++ = '"';
    *pos++ = ':';
    *pos = 0;
    RTS_UI32 mSize = pfIecVarAccGetSize(s_hInterface, hMember, &r);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "Convert3SToJSON. Could not get the size of the structure member nr. %d. Error Code: %ld",
                j + 1, (long)r);
        st.res = r;
        st.nr = 30;
        return 0;
    }
    RTS_IEC_HANDLE hType = pfIecVarAccGetTypeNode(s_hInterface, hMember, &r);
    if (r != ERR_OK || hType == IECVARACC_INVALID) {
        SYM_LOG(LOG_ERROR, "Convert3SToJSON. Could not get the handle type of the component nr. %d. ErrorCode: %ld",
                j + 1, (long)r);
        st.res = r;
        st.nr = 30;
        return 0;
    }
    TypeDesc m;
    memset(&m, 0, sizeof(m));
    r = pfIecVarAccGetTypeDesc(s_hInterface, hType, &m);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR,
                "Convert3SToJSON. Could not get the type description from handle of the component nr. %d. ErrorCode: %ld",
                j + 1, (long)r);
        st.res = r;
        st.nr = 30;
        return 0;
    }
    RTS_UI32 offset = pfIecVarAccGetClientOffset(s_hInterface, hMember, &r);
    // offset is compared first so that size - offset cannot wrap. In a structure of 8 bytes, a
    // 4-byte member at offset 6 is refused because 4 > 2. If just the range is wrong, res stays
    // ERR_OK and nr alone marks the failure.
    if (r != ERR_OK || offset > size || mSize > size - offset) {
        SYM_LOG(LOG_ERROR, "Convert3SToJSON. Could not get the address of the structure member nr. %d. Error Code: %ld",
                j + 1, (long)r);
        st.res = r;
        st.nr = 30;
        return 0;
    }
    HandleList list;
    if (m.typeClass == TYPE3_USERDEF) {
        if (m._union._struct._iComponents <= 0) {
            SYM_LOG(LOG_ERROR, "Convert3SToJSON. Invalid number of structure members. %d. Member nr. %d.",
                    (int)m._union._struct._iComponents, j);
            st.nr = 30;
            return 0;
        }
        r = FillComponents(hType, &m, list);
        if (r != ERR_OK) {
            SYM_LOG(LOG_ERROR,
                    "Convert3SToJSON. Could not get the type description from handle of the component nr. %d. ErrorCode: %ld",
                    j + 1, (long)r);
            st.res = r;
            st.nr = 30;
            return 0;
        }
    }
    int nrM = 0;
    RTS_RESULT resM = ERR_OK;
    int n = Convert3SToJSON(static_cast<const unsigned char*>(pValue) + offset, mSize, &m, pos,
                            (RTS_UI32)(end - pos), &nrM, &resM);
    if (n < 1) {
        SYM_LOG(LOG_ERROR, "Convert3SToJSON failed.");
        st.nr = nrM;
        st.res = resM;
        return n;
    }
    pos += n;
    return n;
}

// Needs the member handles in the description. ArrayText and MemberText supply them for nested
// structures through FillComponents; whoever passes a structure to Convert3SToJSON directly has to
// attach the list beforehand.
int StructText(const void* pValue, RTS_UI32 size, TypeDesc* pDesc, char* out, RTS_UI32 outSize, ConvState& st) {
    RTS_I32 count = pDesc->_union._struct._iComponents;
    if (count <= 0) {
        SYM_LOG(LOG_ERROR, "Convert3SToJSON. Invalid number of structure members %d.", (int)count);
        st.nr = 30;
        return 0;
    }
    const RTS_IEC_HANDLE* comps = pDesc->_union._struct._Components;
    if (!comps) {
        SYM_LOG(LOG_ERROR, "Convert3SToJSON. Incomplete type description for a structure.");
        st.nr = 30;
        return 0;
    }
    char* end = out + outSize;
    char* pos = out;
    *pos++ = '{';
    *pos = 0;
    for (RTS_I32 j = 0; j < count; j++) {
        if (end - pos <= 1) {
            st.nr = 25;
            return -1;
        }
        int n = MemberText(pValue, size, comps[j], (int)j, pos, end, st);
        if (n < 1)
            return n;
        // Holds a byte for the comma or the closing brace, plus the terminator.
        if (end - pos <= 1) {
            st.nr = 25;
            return -1;
        }
        if (j + 1 < count)
            *pos++ = ',';
        *pos = 0;
    }
    if (end - pos <= 1) {
        st.nr = 25;
        return -1;
    }
    *pos++ = '}';
    *pos = 0;
    return (int)(pos - out);
}

}  // namespace

// Expects the opening quote at out[0] and len bytes of text behind it, and returns the length with
// both quotes. For a"b and room 7 the limit is 5, the escaped text takes 4 plus terminator, and
// the result is 6 with the final zero in out[6]; room 6 fails.
int CloseJsonQuote(char* out, int room, int len) {
    int n = EscapeJsonInPlace(out + 1, len, room - 2);  // room from out + 1, closing quote kept free
    if (n < 0)
        return -1;
    out[1 + n] = '"';
    out[2 + n] = 0;
    return n + 2;
}

int PlcStringJson(const void* s, RTS_UI32 size, char* out, RTS_UI32 room) {
    const RTS_UI32 kMax = 0x7FFFFFFF;
    int r = (int)(room > kMax ? kMax : room);
    // Even an empty string needs two quotes and a terminator.
    if (r < 3)
        return PLC_TEXT_NO_ROOM;
    out[0] = '"';
    // The conversion takes at most 32767 bytes; the escapes may take the whole room.
    int n = PlcStringToUtf8Whole(static_cast<const char*>(s), (int)(size > kMax ? kMax : size), out + 1, r - 1);
    return n < 0 ? n : CloseJsonQuote(out, r, n);
}

// Works in two passes: the first adds up the growth, the second spreads the text from its end. A
// text that does not fit is refused before any byte of p changes.
int EscapeJsonInPlace(char* p, int len, int cap) {
    int extra = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)p[i];
        if (NeedsEscape(c))
            extra += EscapedWidth(c) - 1;
    }
    if (len + extra + 1 > cap)
        return -1;
    if (extra == 0) {
        p[len] = 0;
        return len;
    }
    static const char hex[] = "0123456789abcdef";
    int w = len + extra;
    p[w] = 0;
    // Going backwards keeps unread characters intact, since w does not drop below i. For a"b, w
    // starts at 4: b moves to p[3], the quote to p[2], its backslash to p[1], and a stays at p[0].
    for (int i = len - 1; i >= 0; i--) {
        unsigned char c = (unsigned char)p[i];
        if (c == '"' || c == '\\') {
            p[--w] = (char)c;
            p[--w] = '\\';
        } else if (c < 0x20) {
            p[--w] = hex[c & 0xF];
            p[--w] = hex[c >> 4];
            p[--w] = '0';
            p[--w] = '0';
            p[--w] = 'u';
            p[--w] = '\\';
        } else {
            p[--w] = (char)c;
        }
    }
    return len + extra;
}

// Entry point, and the target of the recursion from ArrayText and MemberText. Returns the text
// length without terminator, 0 or a negative number on failure; on failure out may hold partial
// text.
int Convert3SToJSON(const void* pValue, RTS_UI32 size, TypeDesc* pDesc, char* out, RTS_UI32 outSize, int* pNr,
                    RTS_RESULT* pResult) {
    ConvState st;
    // This early exit and the next leave *pResult untouched, so the nested callers preset theirs
    // to ERR_OK.
    if (!pValue || size == 0 || !pDesc || !out || s_hInterface == 0) {
        if (pNr)
            *pNr = 2;
        return 0;
    }
    if (outSize < 2) {
        if (pNr)
            *pNr = 25;
        return -1;
    }
    bool handled = false;
    int n = ScalarText(pValue, size, pDesc->typeClass, out, outSize, st, handled);
    if (handled)
        return Finish(st, n, pNr, pResult);
    switch (pDesc->typeClass) {
        case TYPE3_STRING: n = StringText(pValue, size, out, outSize, st); break;
        case TYPE3_WSTRING: n = WStringText(pValue, size, out, outSize, st); break;
        case TYPE3_ARRAY:
            // Without the access function the result is 0 while nr stays 0, so a caller has to
            // test the returned length and not nr alone.
            n = pfIecVarAccGetTypeDesc ? ArrayText(pValue, size, pDesc, out, outSize, st) : 0;
            break;
        case TYPE3_USERDEF:
            n = (pfIecVarAccGetNodeName && pfIecVarAccGetSize && pfIecVarAccGetTypeNode && pfIecVarAccGetTypeDesc &&
                 pfIecVarAccGetClientOffset && pfCMUtlSafeStrNCpy)
                    ? StructText(pValue, size, pDesc, out, outSize, st)
                    : 0;
            break;
        default: n = 0; break;
    }
    return Finish(st, n, pNr, pResult);
}
