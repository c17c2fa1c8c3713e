// Type class names and the class query that resolves user-declared types.
#include <cstring>

#include "CmpBrisaImports.h"
#include "Symbols.h"

// Names type classes and finds the class behind a user-declared type. The name table is indexed by
// the class number itself, so its order is fixed: entry 28 has to stay "USERDEF". Both resolving
// functions go through DeclaredClass; one starts from a type handle, the other from a variable
// node whose type node it first has to fetch. When resolution fails, both fall back to
// TYPE3_USERDEF.
static const char* const s_typeNames[] = {
    "BOOL",   "BIT",      "BYTE",     "WORD",        "DWORD",     "LWORD",   "SINT",    "INT",
    "DINT",   "LINT",     "USINT",    "UINT",        "UDINT",     "ULINT",   "REAL",    "LREAL",
    "STRING", "WSTRING",  "TIME",     "DATE",        "DATEANDTIME", "TIMEOFDAY", "POINTER", "REFERENCE",
    "SUBRANGE", "ENUM",   "ARRAY",    "PARAMS",      "USERDEF",   "NONE",    "ANY",     "ANYBIT",
    "ANYDATE", "ANYINT",  "ANYNUM",   "ANYREAL",     "LAZY",      "LTIME",   "BITCONST", "MAX_TYPE"};

const char* GetNodeType3AsText(RTS_UI32 typeClass) {
    // The class is unsigned here, so a negative class number passed in becomes a huge one and also
    // ends as "Unknown".
    if (typeClass >= sizeof(s_typeNames) / sizeof(s_typeNames[0]))
        return "Unknown";
    return s_typeNames[typeClass];
}

namespace {

// The class of the type description of hType, or the runtime's failure.
RTS_RESULT DeclaredClass(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, RTS_I32* pCls) {
    // Zeroed first, so the runtime gets a description without a member list; only the class is
    // wanted here.
    TypeDesc desc;
    memset(&desc, 0, sizeof(desc));
    RTS_RESULT res = pfIecVarAccGetTypeDesc ? pfIecVarAccGetTypeDesc(hInterface, hType, &desc) : ERR_NOT_SUPPORTED;
    if (res == ERR_OK)
        *pCls = desc.typeClass;
    return res;
}

}  // namespace

RTS_I32 ResolvedTypeClass(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, RTS_I32 cls) {
    // Any class but USERDEF is already final, and without a type handle there is nothing to look
    // up.
    if (cls != TYPE3_USERDEF || hType == IECVARACC_INVALID)
        return cls;
    RTS_I32 declared = TYPE3_USERDEF;
    return DeclaredClass(hInterface, hType, &declared) == ERR_OK ? declared : TYPE3_USERDEF;
}

RTS_I32 MyIecVarAccGetTypeClass3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo,
                                 RTS_RESULT* pResult) {
    if (!pfIecVarAccGetTypeClass3)
        return TYPE3_USERDEF;
    RTS_I32 cls = pfIecVarAccGetTypeClass3(hInterface, hNode, pVarInfo, pResult);
    // On failure the class is handed back as the runtime gave it, with its error left in *pResult.
    // A caller that passes no pResult skips this check.
    if (pResult && *pResult != ERR_OK)
        return cls;
    if (cls != TYPE3_USERDEF)
        return cls;
    RTS_RESULT res = ERR_OK;
    RTS_IEC_HANDLE hType = pfIecVarAccGetTypeNode3 ? pfIecVarAccGetTypeNode3(hInterface, hNode, pVarInfo, &res)
                                                   : IECVARACC_INVALID;
    if (res != ERR_OK || hType == IECVARACC_INVALID) {
        if (pResult)
            *pResult = res;
        return TYPE3_USERDEF;
    }
    RTS_I32 declared = TYPE3_USERDEF;
    res = DeclaredClass(hInterface, hType, &declared);
    // An alias of INT returns INT here. A structure is described as USERDEF again and falls
    // through with res ERR_OK, so *pResult separates it from a failed lookup.
    if (res == ERR_OK && declared != TYPE3_USERDEF)
        return declared;
    if (pResult)
        *pResult = res;
    return TYPE3_USERDEF;
}
