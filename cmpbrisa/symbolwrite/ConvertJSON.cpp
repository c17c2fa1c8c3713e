// JSON arrays and objects into IEC memory images: arrays of one to three dimensions, structures
// member by member, and lists of strings.
#include <cmath>
#include <cstring>

#include "PlcText.h"
#include "SymbolWriteLocal.h"

namespace {

// Converts a parsed JSON value into the byte image of an IEC variable, guided by the runtime's
// type descriptions. Each entry point checks its arguments; the array and object ones then start a
// recursive walk in which a token index moves forward while bytes are placed by element number or
// member offset. Arrays, structures and scalars call one another as the type nests, and the JSON
// has to match the type in shape, count and member order. The image is written during the walk, so
// a failed conversion can leave it partly filled. Decoded text shares one static buffer, so
// conversions must not overlap.
struct Walk {
    const char* text;
    const JsonToken* tok;  // the value's token first
    int count;             // tokens from tok on
    const char* prefix;    // "ConvertJSONArray." or "ConvertJSONObject."
};

// Holds one decoded token at a time; the next decode overwrites it, so a text has to be used up
// before the walk goes on.
char s_tokText[SET_MAX_TEXT];

// Declared ahead because the walk is mutually recursive: ConvObject reaches ConvArray directly,
// and ConvArray reaches ConvObject through ArrayDim and ConvStructOf.
bool ConvArray(const Walk& w, int& i, TypeDesc* desc, unsigned char* out, RTS_UI32 size);
bool ConvObject(const Walk& w, int& i, TypeDesc* desc, unsigned char* out, RTS_UI32 size);

void Skip(const Walk& w, int& i) {
    // Advances by the token span of the value at i, so the caller need not rely on where a nested
    // conversion left its own index.
    i += TokenSpan(w.tok, w.count, i);
}

// Element rules of scalar and string classes: the token at i into n bytes at dst.
bool ConvScalar(const Walk& w, int& i, RTS_I32 cls, unsigned char* dst, RTS_UI32 n) {
    const JsonToken& t = w.tok[i];
    const char* pre = w.prefix;
    // Quoted and bare values are treated alike from here on, so "12" and 12 give the same INT, and
    // "true" in quotes is a valid BOOL.
    if (t.type != JSMN_STRING && t.type != JSMN_PRIMITIVE) {
        SYM_LOG(LOG_ERROR, "%sJSON value expected instead of %d.", pre, (int)t.type);
        return false;
    }
    int len = DecodeTokenText(w.text, &t, s_tokText, sizeof(s_tokText));
    // A scalar is a single token, so the index moves on here, once for all classes.
    i++;
    if (len < 0) {
        SYM_LOG(LOG_ERROR, "%sInvalid text.", pre);
        return false;
    }
    const char* s = s_tokText;
    long long v = 0;
    double x = 0;
    RTS_UI32 width = 0;
    // Numbers are built here first and copied to dst only after the range and width checks, so a
    // refused number leaves dst untouched.
    unsigned char img[8] = {0};
    switch (cls) {
        case TYPE3_BOOL:
            // The length is compared as well as the letters, so "trueish" fails. Case does not
            // matter, but 1 and 0 are refused.
            if (!((len == 4 && pfCMUtlStrNICmp(s, "true", 4) == 0) || (len == 5 && pfCMUtlStrNICmp(s, "false", 5) == 0))) {
                SYM_LOG(LOG_ERROR, "%sInvalid BOOL value. (%s). Only true and false are allowed.", pre, s);
                return false;
            }
            // The check above leaves only lengths 4 and 5, so the length alone tells true from
            // false.
            img[0] = len == 4 ? 1 : 0;
            width = 1;
            break;
        case TYPE3_BYTE: case TYPE3_USINT:
            if (!ParseInt32Text(s, &v) || v < 0 || v > 255) {
                SYM_LOG(LOG_ERROR, "%sInvalid BYTE/USINT value. (%ld). [0..255].", pre, (long)v);
                return false;
            }
            img[0] = (unsigned char)v, width = 1;
            break;
        case TYPE3_SINT:
            if (!ParseInt32Text(s, &v) || v < -128 || v > 127) {
                SYM_LOG(LOG_ERROR, "%sInvalid SINT value. (%ld). [-128, 127].", pre, (long)v);
                return false;
            }
            img[0] = (unsigned char)(RTS_I8)v, width = 1;
            break;
        case TYPE3_WORD: case TYPE3_UINT: case TYPE3_INT: {
            // One branch serves three classes; only the limits depend on the sign. 40000 is valid
            // for WORD and UINT but refused for INT.
            bool sgn = cls == TYPE3_INT;
            if (!ParseInt32Text(s, &v) || v < (sgn ? -32768 : 0) || v > (sgn ? 32767 : 65535)) {
                if (sgn) SYM_LOG(LOG_ERROR, "%sInvalid INT value. (%ld). [-32768, 32767].", pre, (long)v);
                else SYM_LOG(LOG_ERROR, "%sInvalid WORD/UINT value. (%ld). [0..65535].", pre, (long)v);
                return false;
            }
            // The conversion to unsigned keeps the 16-bit pattern: an INT of -2 is stored as
            // 65534, which are the same two bytes.
            RTS_UI16 u = (RTS_UI16)v;
            memcpy(img, &u, 2), width = 2;
            break;
        }
        case TYPE3_DINT: {
            if (!ParseInt32Text(s, &v) || !DintCanonical(s, v, INT32_MIN, INT32_MAX)) {
                SYM_LOG(LOG_ERROR, "%sInvalid DINT value. (%ld). [-2147483648, 2147483647].", pre, (long)v);
                return false;
            }
            RTS_I32 d = (RTS_I32)v;
            memcpy(img, &d, 4), width = 4;
            break;
        }
        case TYPE3_DWORD: case TYPE3_UDINT: case TYPE3_TIME: case TYPE3_DATE: case TYPE3_DATEANDTIME:
        case TYPE3_TIMEOFDAY: {
            // The value goes through a double, which holds each 32-bit unsigned number exactly. A
            // NaN fails both comparisons and is refused too.
            bool ok = ParseNumberText(s, &x) && x >= 0 && x <= 4294967295.0;
            if (!ok) {
                switch (cls) {
                    case TYPE3_TIME:
                        SYM_LOG(LOG_ERROR, "%sTime out of range [0, 4294967295]=[T#0ms,T#49d17h2m47s295ms].(%.16g)", pre, x);
                        break;
                    case TYPE3_DATE:
                        SYM_LOG(LOG_ERROR, "%sDate out of range [0, 4294967295]=[D#1970-1-1,D#2106-2-7].(%.16g)", pre, x);
                        break;
                    case TYPE3_DATEANDTIME:
                        SYM_LOG(LOG_ERROR,
                                "%sDateTime out of range [0, 4294967295]=[D#1970-1-1-0:0:0,D#2106-2-7-06:28:15].(%.16g)",
                                pre, x);
                        break;
                    case TYPE3_TIMEOFDAY:
                        SYM_LOG(LOG_ERROR,
                                "%sTimeOfDay out of range [0, 4294967295]=[TOD#0:0:0.000,TOD#2106-2-7-06:28:15].(%.16g)",
                                pre, x);
                        break;
                    default:
                        SYM_LOG(LOG_ERROR, "%sInvalid DWORD/UDINT value. (%.16g). [0..4294967295].", pre, x);
                }
                return false;
            }
            // The range check has to come first, because converting a double outside the target's
            // range is undefined. A fractional part would be cut off: 1.9 is stored as 1.
            RTS_UI32 u = (RTS_UI32)x;
            memcpy(img, &u, 4), width = 4;
            break;
        }
        case TYPE3_REAL: {
            // Zero is allowed separately because the lower limit on the magnitude would refuse it.
            // The upper limit lies just below the largest float, so the cast cannot produce
            // infinity.
            bool ok = ParseNumberText(s, &x) && (x == 0 || (fabs(x) >= 1.401e-45 && fabs(x) <= 3.402e38));
            if (!ok) {
                SYM_LOG(LOG_ERROR, "%sInvalid REAL value. (%.16g). [1.401e-45, 3.402e+38].", pre, x);
                return false;
            }
            float f = (float)x;
            memcpy(img, &f, 4), width = 4;
            break;
        }
        case TYPE3_LREAL: {
            // The lower limit is the smallest normal double, so a subnormal such as 1e-310 is
            // refused while 0 passes. Infinity exceeds the upper limit.
            bool ok = ParseNumberText(s, &x) &&
                      (x == 0 || (fabs(x) >= 2.2250738585072014e-308 && fabs(x) <= 1.7976931348623157e308));
            if (!ok) {
                SYM_LOG(LOG_ERROR,
                        "%sInvalid REAL value. (%.16g). [2.2250738585072014e-308, 1.7976931348623158e+308].", pre, x);
                return false;
            }
            memcpy(img, &x, 8), width = 8;
            break;
        }
        case TYPE3_STRING: {
            // The room is judged by the length PlcStringLength reports for the PLC text, not by
            // len, which counts the decoded input. One more byte is kept for the terminator: with
            // n = 4, a needed length of 3 fits and 4 is refused.
            int need = PlcStringLength(s, len);
            if (n < 1 || need < 0 || (RTS_UI32)need + 1 > n) {
                SYM_LOG(LOG_ERROR, "%sString too big. Max. %d characters are allowed.", pre, (int)n - 1);
                return false;
            }
            // Clears the whole field, so no rest of an earlier, longer text stays behind the new
            // terminator.
            memset(dst, 0, n);
            PlcStringFromUtf8(s, len, (char*)dst, (int)(n > 32767 ? 32767 : n), nullptr);
            return true;
        }
        case TYPE3_WSTRING: {
            memset(dst, 0, n);
            // Empty text is finished here, because the converter's count of 0 would be taken for a
            // failure below.
            if (len == 0) return true;
            RTS_I16 cnt = 0;
            // The converter takes its capacity as a signed 16-bit number, and an unclamped 32768
            // would turn negative.
            RTS_UI32 cap = n / 2 > 32767 ? 32767 : n / 2;
            RTS_RESULT r = pfSysUtilConvUTF8ToWString(s, (RTS_I16)len, WideChars(dst), (RTS_I16)cap, &cnt);
            if (cnt <= 0) {
                SYM_LOG(LOG_ERROR, "conv. Could not convert string from UTF8 to wide string. (%ld)", (long)r);
                return false;
            }
            if ((RTS_UI32)cnt + 2 > n) {
                memset(dst, 0, n);
                SYM_LOG(LOG_ERROR, "conv. Max. %d wide characters are allowed.", (int)(n / 2) - 1);
                return false;
            }
            return true;
        }
        default:
            return false;
    }
    // Keeps the copy inside the target when the runtime reports fewer bytes for the variable than
    // the class needs.
    if (width > n) {
        SYM_LOG(LOG_ERROR, "%sValue of %lu bytes does not fit %lu bytes.", pre, (unsigned long)width, (unsigned long)n);
        return false;
    }
    // A target wider than the value is zeroed first, so its remaining bytes are defined.
    memset(dst, 0, n);
    memcpy(dst, img, width);
    return true;
}

// This list has to match the cases of ConvScalar: a class named only here would end in its silent
// default branch. 64-bit integers, LTIME, BIT and ENUM are not in it, so the callers refuse them
// with a log entry.
bool IsScalarClass(RTS_I32 cls) {
    switch (cls) {
        case TYPE3_BOOL: case TYPE3_BYTE: case TYPE3_WORD: case TYPE3_DWORD: case TYPE3_SINT: case TYPE3_INT:
        case TYPE3_DINT: case TYPE3_USINT: case TYPE3_UINT: case TYPE3_UDINT: case TYPE3_REAL: case TYPE3_LREAL:
        case TYPE3_STRING: case TYPE3_WSTRING: case TYPE3_TIME: case TYPE3_DATE: case TYPE3_DATEANDTIME:
        case TYPE3_TIMEOFDAY:
            return true;
        default:
            return false;
    }
}

// A structure of the type described by desc (its members not yet listed) at i into out.
bool ConvStructOf(const Walk& w, int& i, RTS_IEC_HANDLE hType, TypeDesc* desc, unsigned char* out, RTS_UI32 size,
                  const char* allocTrace, const char* freeTrace) {
    // Checked before the count is used for the allocation size.
    if (desc->_union._struct._iComponents < 1) {
        SYM_LOG(LOG_ERROR, "ConvertJSONObject.Invalid structure as array element.");
        return false;
    }
    // A description without a member list gets one for the duration of this call. A list the
    // caller supplied is used as it is and not freed here.
    bool own = desc->_union._struct._Components == nullptr;
    RTS_IEC_HANDLE* list = nullptr;
    if (own) {
        RTS_UI32 bytes = (RTS_UI32)desc->_union._struct._iComponents * (RTS_UI32)sizeof(RTS_IEC_HANDLE);
        list = static_cast<RTS_IEC_HANDLE*>(WriteAlloc(bytes, allocTrace));
        if (!list) {
            SYM_LOG(LOG_ERROR, "ConvertJSONObject. Could not allocate memory (%ld Bytes) for the structure members.",
                    (long)bytes);
            return false;
        }
        desc->_union._struct._Components = list;
        // The second query runs with the list in place, so that the runtime can fill in the member
        // handles which ConvObject reads.
        RTS_RESULT r = pfIecVarAccGetTypeDesc(s_hInterface, hType, desc);
        if (r != ERR_OK) {
            WriteFree(list, freeTrace);
            // The pointer is reset with the free, so the caller's description does not keep an
            // address that is gone.
            desc->_union._struct._Components = nullptr;
            SYM_LOG(LOG_ERROR, "ConvertJSONObject. Could not get the type description of an array element. ErrorCode: %ld",
                    (long)r);
            return false;
        }
    }
    bool ok = ConvObject(w, i, desc, out, size);
    // Runs for success and failure alike, since ok was stored before the list is released.
    if (own) {
        WriteFree(list, freeTrace);
        desc->_union._struct._Components = nullptr;
    }
    return ok;
}

// State shared by all levels of one array's recursion. k runs across the dimensions, which makes
// the element's address independent of the nesting depth.
struct ArrayCtx {
    const Walk* w;
    TypeDesc elem;
    RTS_IEC_HANDLE elemType;
    RTS_I32 lens[3];
    int nDims;
    unsigned char* out;
    RTS_UI32 elemSize;
    int k;  // elements converted so far
};

// Handles one JSON array per call and calls itself for the next dimension until the innermost one,
// where the elements are. d stays below 3 because ConvArray refuses more dimensions, so names[d]
// is valid.
bool ArrayDim(ArrayCtx& c, int& i, int d) {
    const Walk& w = *c.w;
    static const char* const names[] = {"First", "Second", "Third"};
    if (i >= w.count) return false;
    const JsonToken& t = w.tok[i];
    // Each nested array has to have exactly the declared length; short lists are not padded and
    // long ones not cut.
    if (t.type != JSMN_ARRAY || (RTS_I32)t.size != c.lens[d]) {
        SYM_LOG(LOG_ERROR, "ConvertJSONArray.%s Array Dimmension not valid. %d instead of %d", names[d],
                t.type == JSMN_ARRAY ? (int)t.size : -1, (int)c.lens[d]);
        return false;
    }
    i++;
    for (RTS_I32 e = 0; e < c.lens[d]; e++) {
        // The token list may end early, so the index is checked before each element is read.
        if (i >= w.count) return false;
        if (d + 1 < c.nDims) {
            if (!ArrayDim(c, i, d + 1)) return false;
            continue;
        }
        // Elements lie in the order they are read, with the last index running fastest. For
        // lengths 2 and 3 with 2-byte elements, element [1][0] has k = 3 and starts at byte 6.
        unsigned char* dst = c.out + (size_t)c.k * c.elemSize;
        c.k++;
        RTS_I32 cls = c.elem.typeClass;
        if (cls == TYPE3_USERDEF) {
            if (w.tok[i].type != JSMN_OBJECT) {
                SYM_LOG(LOG_ERROR, "ConvertJSONArray.JSON Object expected instead of %d. Structure member no. %d.",
                        (int)w.tok[i].type, c.k);
                return false;
            }
            // Each element works on its own copy, because ConvStructOf changes the member list
            // pointer in the description it gets.
            TypeDesc d2 = c.elem;
            int start = i;
            if (!ConvStructOf(w, i, c.elemType, &d2, dst, c.elemSize, "DP_Mem16: Allocated %ld for %p.",
                              "DP_Mem_14: to deallocate %p.")) {
                SYM_LOG(LOG_ERROR, "ConvertJSONObject.Invalid JSON Subobject. Structure member no. %d.", c.k);
                return false;
            }
            // The index is set back to the start of the object and then moved over it as a whole,
            // so the next element starts at the right token.
            i = start;
            Skip(w, i);
        } else if (IsScalarClass(cls)) {
            if (!ConvScalar(w, i, cls, dst, c.elemSize)) return false;
        } else {
            SYM_LOG(LOG_ERROR, "ConvertJSONArray.Type array of %d not supported.", (int)cls);
            return false;
        }
    }
    return true;
}

bool ConvArray(const Walk& w, int& i, TypeDesc* desc, unsigned char* out, RTS_UI32 size) {
    // Zeroing also clears the element's description, so the runtime query below does not see a
    // stray member list pointer.
    ArrayCtx c;
    memset(&c, 0, sizeof(c));
    c.w = &w;
    c.nDims = desc->_union._array.nDims;
    // Has to come before the loop below, since lens has room for three dimensions.
    if (c.nDims < 1 || c.nDims > 3) {
        SYM_LOG(LOG_ERROR, "ConvertJSONArray.Invalid number of dimensions (%d).", c.nDims);
        return false;
    }
    long long n = 1;
    for (int d = 0; d < c.nDims; d++) {
        // Both bounds belong to the range: 1..10 has 10 elements and -1..1 has 3.
        c.lens[d] = desc->_union._array.bounds[d].hi - desc->_union._array.bounds[d].lo + 1;
        if (c.lens[d] < 1) return false;
        n *= c.lens[d];
    }
    c.elemType = desc->_union._array.elemTypeNode;
    RTS_RESULT r = pfIecVarAccGetTypeDesc(s_hInterface, c.elemType, &c.elem);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "ConvertJSONArray.Could not get the type of an array element. (%ld)", (long)r);
        return false;
    }
    c.elemSize = c.elem.size;
    // This equality is what keeps the writes in ArrayDim inside out, which has no bounds check of
    // its own. ARRAY[0..1, 0..2] OF INT has 6 elements of 2 bytes and needs a size of exactly 12.
    if ((long long)c.elemSize * n != (long long)size) {
        SYM_LOG(LOG_ERROR, "ConvertJSONArray.Expect %d bytes for the value buffer instead of %d bytes.",
                (int)((long long)c.elemSize * n), (int)size);
        return false;
    }
    c.out = out;
    memset(out, 0, size);
    return ArrayDim(c, i, 0);
}

bool ConvObject(const Walk& w, int& i, TypeDesc* desc, unsigned char* out, RTS_UI32 size) {
    const JsonToken& obj = w.tok[i];
    RTS_I32 members = desc->_union._struct._iComponents;
    if (obj.type != JSMN_OBJECT) {
        SYM_LOG(LOG_ERROR, "ConvertJSONObject. No Object.");
        return false;
    }
    // The object's size counts its key and value pairs, so missing and additional members are both
    // caught here.
    if ((RTS_I32)obj.size != members) {
        SYM_LOG(LOG_ERROR, "ConvertJSONObject.Invalid JSON Object. %d Members are expected instead of %d.", (int)members,
                (int)obj.size);
        return false;
    }
    // Bytes between members are not written by any member and stay zero.
    memset(out, 0, size);
    i++;
    for (RTS_I32 m = 0; m < members; m++) {
        // Key and value are two tokens, so both have to exist before either is read.
        if (i + 1 >= w.count) return false;
        RTS_IEC_HANDLE h = desc->_union._struct._Components[m];
        const JsonToken& key = w.tok[i];
        if (key.type != JSMN_STRING) {
            SYM_LOG(LOG_ERROR, "ConvertJSONObject.JSON token type %d. Expected as STRING to identify a structure member.",
                    (int)key.type);
            return false;
        }
        RTS_RESULT r = ERR_OK;
        const char* name = pfIecVarAccGetNodeName(s_hInterface, h, &r);
        if (r != ERR_OK || !name) {
            SYM_LOG(LOG_ERROR, "ConvertJSONObject.Could not get the name of the structure member no %d.", (int)m);
            return false;
        }
        char keyText[DP_NAME_SIZE];
        int kl = DecodeTokenText(w.text, &key, keyText, sizeof(keyText));
        // Members have to appear in the order of the runtime's list; only the case of the letters
        // is free. For members a, b the object {"b":1,"a":2} is refused at its first key.
        if (kl < 0 || pfCMUtlStrICmp(keyText, name) != 0) {
            SYM_LOG(LOG_ERROR, "ConvertJSONObject.Unexpected structure member: %s. Expected: %s.", kl < 0 ? "" : keyText,
                    name);
            return false;
        }
        i++;
        // Size, class and offset are asked from the member's node, and the offset is then applied
        // from the start of out.
        RTS_UI32 msize = pfIecVarAccGetSize(s_hInterface, h, &r);
        if (r != ERR_OK) {
            SYM_LOG(LOG_ERROR, "ConvertJSONObject.Could not get the size of structur member (%d). Error Code %ld.", (int)m,
                    (long)r);
            return false;
        }
        RTS_I32 cls = pfIecVarAccGetTypeClass(s_hInterface, h, &r);
        RTS_UI32 off = 0;
        if (r == ERR_OK) off = pfIecVarAccGetClientOffset(s_hInterface, h, &r);
        if (r != ERR_OK) {
            SYM_LOG(LOG_ERROR, "ConvertJSONObject.Could not get the type of the structure member (%d). Error Code: %ld",
                    (int)m, (long)r);
            return false;
        }
        // Comparing the offset first keeps size - off from wrapping around. With size 8 and offset
        // 6, a member of 4 bytes is refused because only 2 are left.
        if (off > size || msize > size - off) {
            SYM_LOG(LOG_ERROR, "ConvertJSONObject.Structure member (%d) lies outside the value (%lu+%lu > %lu).", (int)m,
                    (unsigned long)off, (unsigned long)msize, (unsigned long)size);
            return false;
        }
        unsigned char* dst = out + off;
        const JsonToken& v = w.tok[i];
        TypeDesc sub;
        memset(&sub, 0, sizeof(sub));
        RTS_IEC_HANDLE ht = IECVARACC_INVALID;
        // Only arrays and user types need a type description; scalars are converted from their
        // class and size alone.
        if (cls == TYPE3_ARRAY || cls == TYPE3_USERDEF) {
            ht = pfIecVarAccGetTypeNode(s_hInterface, h, &r);
            // A missing handle without an error is turned into one, so the single check below
            // catches it.
            if (r == ERR_OK && ht == IECVARACC_INVALID) r = ERR_FAILED;
            if (r == ERR_OK) r = pfIecVarAccGetTypeDesc(s_hInterface, ht, &sub);
            if (r != ERR_OK) {
                SYM_LOG(LOG_ERROR,
                        "ConvertJSONObject.Could not get the type description of %s in an object. Structure member no. %d. "
                        "Error Code: %ld.",
                        cls == TYPE3_ARRAY ? "an array" : "subobject", (int)m, (long)r);
                return false;
            }
            // A user type that is no structure (an alias) takes the rules of what it names.
            if (cls == TYPE3_USERDEF && sub.typeClass != TYPE3_USERDEF) cls = sub.typeClass;
        }
        if (cls == TYPE3_ARRAY) {
            if (v.type != JSMN_ARRAY) {
                SYM_LOG(LOG_ERROR, "ConvertJSONObject.JSON Array expected instead of %d. Structure member no. %d.",
                        (int)v.type, (int)m);
                return false;
            }
            // The nested conversion works on a copy of the index, and Skip then moves the real one
            // over the whole array.
            int j = i;
            // msize is passed as the array's room, so ConvArray also checks that the elements fill
            // this member exactly.
            if (sub.typeClass != TYPE3_ARRAY || !ConvArray(w, j, &sub, dst, msize)) {
                SYM_LOG(LOG_ERROR, "ConvertJSONObject.Invalid JSON Array in an object. Structure member no. %d.", (int)m);
                return false;
            }
            Skip(w, i);
        } else if (cls == TYPE3_USERDEF) {
            if (v.type != JSMN_OBJECT) {
                SYM_LOG(LOG_ERROR, "ConvertJSONObject.JSON Object expected instead of %d. Structure member no. %d.",
                        (int)v.type, (int)m);
                return false;
            }
            int j = i;
            // sub holds the member count but no list of its own; ConvStructOf fetches the list and
            // releases it.
            if (!ConvStructOf(w, j, ht, &sub, dst, msize, "DP_Mem17: Allocated %ld for %p.",
                              "DP_Mem_16: to deallocate %p.")) {
                SYM_LOG(LOG_ERROR, "ConvertJSONObject.Invalid JSON Subobject. Structure member no. %d.", (int)m);
                return false;
            }
            Skip(w, i);
        } else if (IsScalarClass(cls)) {
            if (!ConvScalar(w, i, cls, dst, msize)) return false;
        } else {
            SYM_LOG(LOG_ERROR, "ConvertJSONObject.Type of the structure member (%d) not supported.(%d)", (int)m, (int)cls);
            return false;
        }
    }
    return true;
}

bool Params(const char* pre, const char* text, const JsonToken* pValue, int count, const void* pOut, RTS_I32 outSize,
            int type, bool allowEmpty = false) {
    if (!text) {
        SYM_LOG(LOG_ERROR, "%s.Invalid Parameter. (in_json)", pre);
        return false;
    }
    // An empty value is refused unless allowEmpty is set, which only the string list does: an
    // empty list of strings is valid, while an empty array or object is not.
    if (!pValue || count < 1 || (!allowEmpty && pValue->size == 0)) {
        SYM_LOG(LOG_ERROR, "%s.Invalid Parameter. (pJSONValue)", pre);
        return false;
    }
    if ((int)pValue->type != type) {
        SYM_LOG(LOG_ERROR, "%s. No %s.", pre, type == JSMN_ARRAY ? "Array" : "Object");
        return false;
    }
    if (!pOut) {
        SYM_LOG(LOG_ERROR, "%s.Invalid Parameter. (pValue==NULL)", pre);
        return false;
    }
    // Zero and negative sizes stop here, because the callers convert outSize to an unsigned type
    // where a negative one would become huge.
    if (outSize <= 0) {
        SYM_LOG(LOG_ERROR, "%s.Invalid Parameter. nBufValueSize(%ld)<=0)", pre, (long)outSize);
        return false;
    }
    return true;
}

}  // namespace

int ConvertJSONArrayToCArray(const char* text, const JsonToken* pValue, int count, TypeDesc* pDesc, void* pOut,
                             RTS_I32 outSize) {
    if (!Params("ConvertJSONArray", text, pValue, count, pOut, outSize, JSMN_ARRAY)) return 0;
    if (!pDesc) {
        SYM_LOG(LOG_ERROR, "ConvertJSONArray.Invalid Parameter. (pTypeDesc==NULL)");
        return 0;
    }
    // A handle to an alias has to be resolved by the caller; only a description that is itself an
    // array is accepted.
    if (pDesc->typeClass != TYPE3_ARRAY) {
        SYM_LOG(LOG_ERROR, "ConvertJSONArray.Invalid Parameter. (pTypeDesc->typeClass != TYPE3_ARRAY)(%d)",
                (int)pDesc->typeClass);
        return 0;
    }
    Walk w{text, pValue, count, "ConvertJSONArray."};
    // Token 0 is the value itself, and the walk steps into its children from there.
    int i = 0;
    return ConvArray(w, i, pDesc, static_cast<unsigned char*>(pOut), (RTS_UI32)outSize) ? 1 : 0;
}

int ConvertJSONObjectToCObject(const char* text, const JsonToken* pValue, int count, TypeDesc* pDesc, void* pOut,
                               RTS_I32 outSize) {
    if (!Params("ConvertJSONObject", text, pValue, count, pOut, outSize, JSMN_OBJECT)) return 0;
    if (!pDesc) {
        SYM_LOG(LOG_ERROR, "ConvertJSONObject.Invalid Parameter. (pTypeDesc==NULL)");
        return 0;
    }
    if (pDesc->typeClass != TYPE3_USERDEF) {
        SYM_LOG(LOG_ERROR, "ConvertJSONObject.Invalid Parameter. (pTypeDesc->typeClass != TYPE3_USERDEF)(%d)",
                (int)pDesc->typeClass);
        return 0;
    }
    if (pDesc->_union._struct._iComponents <= 0) {
        SYM_LOG(LOG_ERROR, "ConvertJSONObject.Invalid Parameter. (pTypeDesc->_union._struct._iComponents <=0)(%d)",
                (int)pDesc->_union._struct._iComponents);
        return 0;
    }
    // For the outermost object the caller has to supply the filled member list. Lists of nested
    // structures are fetched during the walk.
    if (!pDesc->_union._struct._Components) {
        SYM_LOG(LOG_ERROR, "ConvertJSONObject.Invalid Parameter. (pTypeDesc->_union._struct._Components is NULL.");
        return 0;
    }
    Walk w{text, pValue, count, "ConvertJSONObject."};
    int i = 0;
    return ConvObject(w, i, pDesc, static_cast<unsigned char*>(pOut), (RTS_UI32)outSize) ? 1 : 0;
}

int ConvertJSONArrayToCSTRINGArray(const char* text, const JsonToken* pValue, int count, void* pOut,
                                   RTS_I32 outSize) {
    if (!Params("ConvertJSONArrayToCSTRINGArray", text, pValue, count, pOut, outSize, JSMN_ARRAY, true)) return 0;
    char* out = static_cast<char*>(pOut);
    // An empty list therefore succeeds and leaves the buffer all zero.
    memset(out, 0, (size_t)outSize);
    // Texts are packed one behind the other, each with its terminator: ["ab","c"] puts "ab" at 0
    // and "c" at 3, and pos ends at 5.
    RTS_I32 pos = 0;
    int i = 1;
    for (int e = 0; e < (int)pValue->size; e++) {
        if (i >= count) return 0;
        const JsonToken& t = pValue[i];
        // Nested arrays and objects are refused, so each entry is a single token and stepping i by
        // one is enough.
        if (t.type != JSMN_STRING && t.type != JSMN_PRIMITIVE) {
            SYM_LOG(LOG_ERROR, "ConvertJSONArrayToCSTRINGArray. Entry %d is no string.", e);
            return 0;
        }
        int len = DecodeTokenText(text, &t, s_tokText, sizeof(s_tokText));
        i++;
        // A text that could not be decoded becomes -1 here and is refused together with those that
        // do not fit.
        int need = len >= 0 ? PlcStringLength(s_tokText, len) : -1;
        // The terminator counts: with outSize 4, "ab" takes 3 bytes, and "c" needs 2 where 1 is
        // left, so the whole conversion fails.
        if (need < 0 || need + 1 > outSize - pos) {
            SYM_LOG(LOG_ERROR, "ConvertJSONArrayToCSTRINGArray. Entry %d does not fit.", e);
            return 0;
        }
        RTS_I32 room = outSize - pos > 32767 ? 32767 : outSize - pos;
        PlcStringFromUtf8(s_tokText, len, out + pos, (int)room, nullptr);
        pos += need + 1;
    }
    return 1;
}
