// IEC variable access over the simulated application. Results: 0 ok, 2 bad argument,
// 15 buffer too small, 16 unknown handle or name (also every handle of an earlier application).
#include <cstring>

#include "iec_app.h"

using namespace host::iec;

namespace {

constexpr RTS_RESULT kOk = ERR_OK;
constexpr RTS_RESULT kBadArg = ERR_PARAMETER;
constexpr RTS_RESULT kNotFound = ERR_NO_OBJECT;

template <typename T>
T Answer(RTS_RESULT* pResult, RTS_RESULT r, T value) {
    if (pResult) *pResult = r;
    return value;
}

#define IEC_ENTER(fn)    \
    CountCall(fn);       \
    std::lock_guard<std::recursive_mutex> guard(Lock())

Application* AppFor(RTS_HANDLE hInterface) {
    Application* a = Current();
    if (!a || !RTS_HANDLE_VALID(hInterface) || hInterface != a->interfaceHandle()) return nullptr;
    return a;
}

// The instance a *3 call works on: the VarInfo decides when it is filled.
Node* Instance(Application* a, RTS_IEC_HANDLE h, const VarInfo* vi, RTS_RESULT* err) {
    *err = kNotFound;
    if (vi && vi->wInvalid == 1) {
        *err = kBadArg;
        return nullptr;
    }
    if (vi && vi->wKind == 1) {
        if (vi->generation != a->generation()) return nullptr;
        Node* n = a->node(static_cast<RTS_IEC_HANDLE>(vi->node));
        if (!n) return nullptr;
        if (h == n->handle || (n->memberHandle && h == n->memberHandle)) return n;
        *err = kBadArg;
        return nullptr;
    }
    Node* n = a->node(h);
    return n;
}

// A node or member handle of a call without VarInfo.
struct Target {
    Node* node = nullptr;
    const Member* member = nullptr;
    const Type* type = nullptr;
};

bool FindTarget(Application* a, RTS_IEC_HANDLE h, Target* t) {
    if (IsMemberHandle(h)) {
        t->member = a->types().member(h);
        if (!t->member) return false;
        t->type = t->member->type;
        return true;
    }
    t->node = a->node(h);
    if (!t->node) return false;
    t->type = t->node->type;
    return true;
}

// Shared start of every *3 function: the instance with a type, or the failure result.
Node* Typed3(const char* fn, RTS_HANDLE hIf, RTS_IEC_HANDLE h, VarInfo* vi, RTS_RESULT* res) {
    Application* a = AppFor(hIf);
    if (!a) return Answer<Node*>(res, kNotFound, nullptr);
    RTS_RESULT err = 0;
    Node* n = Instance(a, h, vi, &err);
    if (!n) return Answer<Node*>(res, err, nullptr);
    if (!n->type) return Answer<Node*>(res, kBadArg, nullptr);
    if (RTS_RESULT inj = InjectedResult(fn, n)) return Answer<Node*>(res, inj, nullptr);
    if (res) *res = kOk;
    return n;
}

void FillTypeDesc(const Type* t, TypeDesc* d) {
    const Type* r = t->resolved();
    d->typeClass = static_cast<RTS_I16>(t->cls);
    d->size = t->size;
    if (r->kind == Kind::Array) {
        d->_union._array.nDims = static_cast<RTS_I16>(r->dims.size());
        for (size_t i = 0; i < 3; ++i) {
            d->_union._array.bounds[i].lo = i < r->dims.size() ? r->dims[i].lo : 0;
            d->_union._array.bounds[i].hi = i < r->dims.size() ? r->dims[i].hi : 0;
        }
        d->_union._array.elemTypeNode = r->elem->handle;
    } else if (r->kind == Kind::Struct) {
        const RTS_I32 n = static_cast<RTS_I32>(r->members.size());
        const RTS_I32 room = d->_union._struct._iComponents;
        RTS_IEC_HANDLE* list = d->_union._struct._Components;
        d->_union._struct._iComponents = n;
        if (list) {
            RTS_I32 write = room > 0 && room < n ? room : n;
            for (RTS_I32 i = 0; i < write; ++i) list[i] = r->members[static_cast<size_t>(i)].handle;
        }
    }
}

}  // namespace

extern "C" {

RTS_HANDLE IecVarAccGetFirstInterface(RTS_UI32 flags) {
    (void)flags;
    IEC_ENTER("IecVarAccGetFirstInterface");
    if (InterfaceMode() == 1) return 0;
    if (InterfaceMode() == 2) return RTS_INVALID_HANDLE;
    Application* a = Current();
    return a ? a->interfaceHandle() : RTS_INVALID_HANDLE;
}

RTS_IEC_HANDLE IecVarAccGetNode3(const char* pszName, RTS_HANDLE* phInterface, VarInfo* pVarInfo,
                                 RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetNode3");
    if (!pszName) return Answer(pResult, kBadArg, IECVARACC_INVALID);
    Application* a = Current();
    if (!a || (phInterface && *phInterface != a->interfaceHandle()))
        return Answer(pResult, kNotFound, IECVARACC_INVALID);
    Node* n = a->resolve(pszName);
    if (!n) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    if (RTS_RESULT inj = InjectedResult("IecVarAccGetNode3", n)) return Answer(pResult, inj, IECVARACC_INVALID);
    if (pVarInfo) {
        pVarInfo->wKind = 1;
        pVarInfo->wInvalid = 0;
        pVarInfo->node = static_cast<RTS_I32>(n->handle);
        pVarInfo->generation = a->generation();
        pVarInfo->typeNode = n->type ? static_cast<RTS_I32>(n->type->handle) : -1;
        pVarInfo->size = n->type ? n->type->size : 0;
    }
    return Answer(pResult, kOk, n->handle);
}

RTS_I32 IecVarAccGetTypeClass3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo,
                               RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeClass3");
    Node* n = Typed3("IecVarAccGetTypeClass3", hInterface, hNode, pVarInfo, pResult);
    return n ? n->type->rawClass() : TYPE3_NONE;
}

RTS_IEC_HANDLE IecVarAccGetTypeNode3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo,
                                     RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeNode3");
    Node* n = Typed3("IecVarAccGetTypeNode3", hInterface, hNode, pVarInfo, pResult);
    return n ? n->type->handle : IECVARACC_INVALID;
}

RTS_UI32 IecVarAccGetSize3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetSize3");
    Node* n = Typed3("IecVarAccGetSize3", hInterface, hNode, pVarInfo, pResult);
    return n ? n->type->size : 0;
}

RTS_UI32 IecVarAccGetValue3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo, void* pDest,
                            RTS_UI32 size, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetValue3");
    Node* n = Typed3("IecVarAccGetValue3", hInterface, hNode, pVarInfo, pResult);
    if (!n) return 0;
    if (!pDest && size) return Answer<RTS_UI32>(pResult, kBadArg, 0);
    RTS_UI32 count = size < n->type->size ? size : n->type->size;
    if (count) std::memcpy(pDest, Current()->data(n), count);
    return count;
}

RTS_UI32 IecVarAccSetValue3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo, const void* pSrc,
                            RTS_UI32 size, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccSetValue3");
    Node* n = Typed3("IecVarAccSetValue3", hInterface, hNode, pVarInfo, pResult);
    if (!n) return 0;
    if (!pSrc && size) return Answer<RTS_UI32>(pResult, kBadArg, 0);
    RTS_UI32 count = size < n->type->size ? size : n->type->size;
    if (count) std::memmove(Current()->data(n), pSrc, count);
    return count;
}

RTS_UI16 IecVarAccGetAccessRights(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetAccessRights");
    Application* a = AppFor(hInterface);
    Node* n = a ? a->node(hNode) : nullptr;
    if (!n || !n->type) return Answer<RTS_UI16>(pResult, n ? kBadArg : kNotFound, 0);
    if (RTS_RESULT inj = InjectedResult("IecVarAccGetAccessRights", n)) return Answer<RTS_UI16>(pResult, inj, 0);
    return Answer<RTS_UI16>(pResult, kOk, n->rights & 3);
}

RTS_RESULT IecVarAccGetTypeDesc(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, TypeDesc* pTypeDesc) {
    IEC_ENTER("IecVarAccGetTypeDesc");
    Application* a = AppFor(hInterface);
    if (!a) return kNotFound;
    if (!pTypeDesc) return kBadArg;
    const Type* t = a->types().byHandle(hType);
    if (!t) return kNotFound;
    if (RTS_RESULT inj = InjectedResult("IecVarAccGetTypeDesc", nullptr)) return inj;
    FillTypeDesc(t, pTypeDesc);
    return kOk;
}

const char* IecVarAccGetNodeName(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetNodeName");
    Application* a = AppFor(hInterface);
    Target t;
    if (!a || !FindTarget(a, hNode, &t)) return Answer<const char*>(pResult, kNotFound, nullptr);
    if (RTS_RESULT inj = InjectedResult("IecVarAccGetNodeName", t.node))
        return Answer<const char*>(pResult, inj, nullptr);
    return Answer(pResult, kOk, t.member ? Intern(t.member->name) : t.node->pszName);
}

RTS_IEC_HANDLE IecVarAccGetTypeNode(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeNode");
    Application* a = AppFor(hInterface);
    Target t;
    if (!a || !FindTarget(a, hNode, &t) || !t.type) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    return Answer(pResult, kOk, t.type->handle);
}

RTS_UI32 IecVarAccGetSize(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetSize");
    Application* a = AppFor(hInterface);
    Target t;
    if (!a || !FindTarget(a, hNode, &t) || !t.type) return Answer<RTS_UI32>(pResult, kNotFound, 0);
    return Answer(pResult, kOk, t.type->size);
}

RTS_I32 IecVarAccGetTypeClass(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeClass");
    Application* a = AppFor(hInterface);
    Target t;
    if (!a || !FindTarget(a, hNode, &t) || !t.type) return Answer<RTS_I32>(pResult, kNotFound, TYPE3_NONE);
    return Answer(pResult, kOk, t.type->rawClass());
}

RTS_UI32 IecVarAccGetClientOffset(RTS_HANDLE hInterface, RTS_IEC_HANDLE hMember, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetClientOffset");
    Application* a = AppFor(hInterface);
    if (!a) return Answer<RTS_UI32>(pResult, kNotFound, 0);
    if (const Member* m = a->types().member(hMember)) return Answer(pResult, kOk, m->offset);
    Node* n = a->node(hMember);
    if (n && n->kind == NodeKind::MemberNode) return Answer(pResult, kOk, n->offset - n->parent->offset);
    return Answer<RTS_UI32>(pResult, n ? kBadArg : kNotFound, 0);
}

RTS_RESULT IecVarAccInitVarInfo(VarInfo* pVarInfo) {
    CountCall("IecVarAccInitVarInfo");
    if (!pVarInfo) return kBadArg;
    std::memset(pVarInfo, 0, sizeof(*pVarInfo));
    return kOk;
}

RTS_RESULT IecVarAccExitVarInfo(VarInfo* pVarInfo) {
    (void)pVarInfo;
    CountCall("IecVarAccExitVarInfo");
    return kOk;
}

RTS_IEC_HANDLE IecVarAccBrowseGetRoot(RTS_HANDLE hInterface, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccBrowseGetRoot");
    Application* a = AppFor(hInterface);
    if (!a) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    return Answer(pResult, kOk, a->root()->handle);
}

RTS_IEC_HANDLE IecVarAccBrowseDown(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccBrowseDown");
    Application* a = AppFor(hInterface);
    Node* n = a ? a->node(hNode) : nullptr;
    if (!n) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    if (RTS_RESULT inj = InjectedResult("IecVarAccBrowseDown", n)) return Answer(pResult, inj, IECVARACC_INVALID);
    if (n->children.empty()) return Answer(pResult, ERR_FAILED, IECVARACC_INVALID);
    return Answer(pResult, kOk, n->children.front()->handle);
}

RTS_IEC_HANDLE IecVarAccBrowseGetNext(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccBrowseGetNext");
    Application* a = AppFor(hInterface);
    Node* n = a ? a->node(hNode) : nullptr;
    if (!n || !n->next) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    return Answer(pResult, kOk, n->next->handle);
}

RTS_UI16 IecVarAccGetNodeType(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetNodeType");
    Application* a = AppFor(hInterface);
    Node* n = a ? a->node(hNode) : nullptr;
    if (!n) return Answer<RTS_UI16>(pResult, kNotFound, 0);
    bool folder = n->kind == NodeKind::Root || n->kind == NodeKind::Folder;
    return Answer<RTS_UI16>(pResult, kOk, folder ? IECVARACC_NODE_FOLDER : IECVARACC_NODE_VARIABLE);
}

RTS_I32 IecVarAccGetNodeFullPath(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, char* pszPath, RTS_I32 size,
                                 RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetNodeFullPath");
    if (!pszPath || size <= 0) return Answer(pResult, kBadArg, 0);
    pszPath[0] = 0;
    Application* a = AppFor(hInterface);
    Target t;
    if (!a || !FindTarget(a, hNode, &t)) return Answer(pResult, kNotFound, 0);
    if (RTS_RESULT inj = InjectedResult("IecVarAccGetNodeFullPath", t.node)) return Answer(pResult, inj, 0);
    const std::string& path = t.member ? t.member->name : t.node->fullPath;
    // A cut path would name another symbol: refuse it.
    if (path.size() >= static_cast<size_t>(size)) return Answer(pResult, ERR_BUFFERSIZE, 0);
    std::memcpy(pszPath, path.c_str(), path.size() + 1);
    return Answer(pResult, kOk, static_cast<RTS_I32>(path.size()));
}

const char* IecVarAccGetTypeName(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeName");
    Application* a = AppFor(hInterface);
    const Type* t = a ? a->types().byHandle(hType) : nullptr;
    if (!t) return Answer<const char*>(pResult, kNotFound, nullptr);
    return Answer(pResult, kOk, t->name.empty() ? nullptr : Intern(t->name));
}

IecEnumValue* IecVarAccGetEnumValues(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, RTS_UI16* pCount,
                                     RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetEnumValues");
    Application* a = AppFor(hInterface);
    const Type* t = a ? a->types().byHandle(hType) : nullptr;
    if (!t) return Answer<IecEnumValue*>(pResult, kNotFound, nullptr);
    t = t->resolved();
    if (t->kind != Kind::Enum) return Answer<IecEnumValue*>(pResult, ERR_NOT_SUPPORTED, nullptr);
    if (pCount) *pCount = static_cast<RTS_UI16>(t->enumValues.size());
    return Answer(pResult, kOk, const_cast<IecEnumValue*>(t->enumValues.data()));
}

RTS_UI32 IecVarAccGetNumOfTypes(RTS_HANDLE hInterface, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetNumOfTypes");
    Application* a = AppFor(hInterface);
    if (!a) return Answer<RTS_UI32>(pResult, kNotFound, 0);
    return Answer(pResult, kOk, static_cast<RTS_UI32>(a->types().all().size()));
}

RTS_IEC_HANDLE IecVarAccGetTypeNodeByIndex(RTS_HANDLE hInterface, RTS_UI32 index, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeNodeByIndex");
    Application* a = AppFor(hInterface);
    if (!a || index >= a->types().all().size()) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    return Answer(pResult, kOk, a->types().all()[index]->handle);
}

// Modes: 0 the type's class, 1 its base type's class, 2 POU type (none), 4 an enum's base class.
RTS_I32 IecVarAccGetTypeClassFromType(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, RTS_UI32 mode,
                                      RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeClassFromType");
    Application* a = AppFor(hInterface);
    const Type* t = a ? a->types().byHandle(hType) : nullptr;
    if (!t) return Answer<RTS_I32>(pResult, kNotFound, TYPE3_NONE);
    const Type* r = t->resolved();
    switch (mode) {
        case 0:
            return Answer(pResult, kOk, t->cls);
        case 1:
            if (r->kind == Kind::Array) return Answer(pResult, kOk, r->elem->cls);
            return Answer(pResult, kOk, r->base ? r->base->cls : r->cls);
        case 2:
            return Answer<RTS_I32>(pResult, kOk, TYPE3_NONE);
        case 4:
            if (r->kind != Kind::Enum) return Answer<RTS_I32>(pResult, ERR_NOT_SUPPORTED, TYPE3_NONE);
            return Answer(pResult, kOk, r->base->cls);
        default:
            return Answer<RTS_I32>(pResult, kBadArg, TYPE3_NONE);
    }
}

}  // extern "C"
