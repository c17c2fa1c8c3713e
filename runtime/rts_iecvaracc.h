// IEC variable access over the running application's symbols.
#ifndef RTS_IECVARACC_H
#define RTS_IECVARACC_H

#include "rts_types.h"

// Type classes.
enum {
    TYPE3_BOOL = 0,
    TYPE3_BIT = 1,
    TYPE3_BYTE = 2,
    TYPE3_WORD = 3,
    TYPE3_DWORD = 4,
    TYPE3_LWORD = 5,
    TYPE3_SINT = 6,
    TYPE3_INT = 7,
    TYPE3_DINT = 8,
    TYPE3_LINT = 9,
    TYPE3_USINT = 10,
    TYPE3_UINT = 11,
    TYPE3_UDINT = 12,
    TYPE3_ULINT = 13,
    TYPE3_REAL = 14,
    TYPE3_LREAL = 15,
    TYPE3_STRING = 16,
    TYPE3_WSTRING = 17,
    TYPE3_TIME = 18,
    TYPE3_DATE = 19,
    TYPE3_DATEANDTIME = 20,
    TYPE3_TIMEOFDAY = 21,
    TYPE3_POINTER = 22,
    TYPE3_REFERENCE = 23,
    TYPE3_SUBRANGE = 24,
    TYPE3_ENUM = 25,
    TYPE3_ARRAY = 26,
    TYPE3_PARAMS = 27,
    TYPE3_USERDEF = 28,
    TYPE3_NONE = 29,
    TYPE3_ANY = 30,
    TYPE3_ANYBIT = 31,
    TYPE3_ANYDATE = 32,
    TYPE3_ANYINT = 33,
    TYPE3_ANYNUM = 34,
    TYPE3_ANYREAL = 35,
    TYPE3_LAZY = 36,
    TYPE3_LTIME = 37,
    TYPE3_BITCONST = 38,
    TYPE3_MAX_TYPE = 39
};

// Node types of the browse tree.
#define IECVARACC_NODE_VARIABLE 1549
#define IECVARACC_NODE_FOLDER 4892

// Access rights.
#define IECVARACC_RIGHT_READ 0x1
#define IECVARACC_RIGHT_WRITE 0x2

// Node, type and member handles: 32-bit ids, 0 and IECVARACC_INVALID never valid; the three
// kinds are disjoint and member handles are unique across all types.
typedef RTS_UI32 RTS_IEC_HANDLE;
#define IECVARACC_INVALID ((RTS_IEC_HANDLE)0xFFFFFFFFu)

#ifdef __cplusplus
extern "C" {
#endif

// Opaque variable-access record; a zeroed one is accepted. The component sets wInvalid to 1
// for a member path that did not resolve; every *3 call then fails.
typedef struct VarInfo {
    RTS_UI16 wKind;
    RTS_UI16 wInvalid;
    RTS_I32 node;
    RTS_UI32 generation;
    RTS_I32 typeNode;
    RTS_UI32 size;
} VarInfo;

typedef struct TypeDescBound {
    RTS_I32 lo;
    RTS_I32 hi;
} TypeDescBound;

// Callers zero it before every fill. For a structure, query once with _Components NULL to
// learn _iComponents, then again with _Components pointing to that many handles.
typedef struct TypeDesc {
    RTS_I16 typeClass;
    RTS_I16 reserved0;
    RTS_UI32 size;  // bytes of one value
    RTS_UI32 reserved1;
    union {
        struct {
            RTS_I16 nDims;
            RTS_I16 reserved;
            TypeDescBound bounds[3];  // unused dimensions hold 0, 0
            RTS_IEC_HANDLE elemTypeNode;
        } _array;
        struct {
            RTS_I32 _iComponents;
            RTS_IEC_HANDLE* _Components;
        } _struct;
    } _union;
} TypeDesc;

typedef struct IecEnumValue {
    const char* pszName;
    RTS_I64 value;
} IecEnumValue;

// -1 or 0: no application.
RTS_HANDLE IecVarAccGetFirstInterface(RTS_UI32 flags);
// Full symbol path ("Prg.x", "Prg.st.a", "Prg.arr[2]", "Prg.m[1,2]"), case-insensitive.
RTS_IEC_HANDLE IecVarAccGetNode3(const char* pszName, RTS_HANDLE* phInterface, VarInfo* pVarInfo,
                                 RTS_RESULT* pResult);
RTS_I32 IecVarAccGetTypeClass3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo,
                               RTS_RESULT* pResult);
RTS_IEC_HANDLE IecVarAccGetTypeNode3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo,
                                     RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetSize3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo, RTS_RESULT* pResult);
// Copies min(size, value size) bytes; returns the bytes copied. No terminator added.
RTS_UI32 IecVarAccGetValue3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo, void* pDest,
                            RTS_UI32 size, RTS_RESULT* pResult);
RTS_UI32 IecVarAccSetValue3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo, const void* pSrc,
                            RTS_UI32 size, RTS_RESULT* pResult);
RTS_UI16 IecVarAccGetAccessRights(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult);
RTS_RESULT IecVarAccGetTypeDesc(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, TypeDesc* pTypeDesc);
// Texts are owned by the runtime and stay valid until it shuts down.
const char* IecVarAccGetNodeName(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult);
RTS_IEC_HANDLE IecVarAccGetTypeNode(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetSize(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult);
RTS_I32 IecVarAccGetTypeClass(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult);
// Byte offset of a member inside its structure.
RTS_UI32 IecVarAccGetClientOffset(RTS_HANDLE hInterface, RTS_IEC_HANDLE hMember, RTS_RESULT* pResult);
RTS_RESULT IecVarAccInitVarInfo(VarInfo* pVarInfo);
RTS_RESULT IecVarAccExitVarInfo(VarInfo* pVarInfo);
RTS_IEC_HANDLE IecVarAccBrowseGetRoot(RTS_HANDLE hInterface, RTS_RESULT* pResult);
// *pResult 0: first child; 1: no children; other: failure.
RTS_IEC_HANDLE IecVarAccBrowseDown(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult);
RTS_IEC_HANDLE IecVarAccBrowseGetNext(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult);
RTS_UI16 IecVarAccGetNodeType(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult);
// Dotted path that IecVarAccGetNode3 resolves; returns its length, <= 0 for none.
RTS_I32 IecVarAccGetNodeFullPath(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, char* pszPath, RTS_I32 size,
                                 RTS_RESULT* pResult);
// Declared name of a user type, NULL for built-in and inline types.
const char* IecVarAccGetTypeName(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, RTS_RESULT* pResult);
IecEnumValue* IecVarAccGetEnumValues(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, RTS_UI16* pCount,
                                     RTS_RESULT* pResult);
RTS_UI32 IecVarAccGetNumOfTypes(RTS_HANDLE hInterface, RTS_RESULT* pResult);
RTS_IEC_HANDLE IecVarAccGetTypeNodeByIndex(RTS_HANDLE hInterface, RTS_UI32 index, RTS_RESULT* pResult);
RTS_I32 IecVarAccGetTypeClassFromType(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, RTS_UI32 mode,
                                      RTS_RESULT* pResult);

#ifdef __cplusplus
}
#endif

#endif
