// IEC variable access over the simulated application. Results: 0 ok, 2 bad argument,
// 15 buffer too small, 16 unknown handle or name (also every handle of an earlier application).
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "iec_app.h"

using namespace host::iec;

namespace {

constexpr RTS_RESULT kOk = ERR_OK;
constexpr RTS_RESULT kBadArg = ERR_PARAMETER;
constexpr RTS_RESULT kNotFound = ERR_NO_OBJECT;

// Sets the result code and returns the value in one statement, so an exit cannot forget the code.
// T is spelled out at calls where the literal alone would deduce another type, as with 0 for
// RTS_UI16 or nullptr for a pointer.
template <typename T>
T Answer(RTS_RESULT* pResult, RTS_RESULT r, T value) {
    if (pResult) *pResult = r;
    return value;
}

// Expands to two statements and declares `guard` in the caller's scope, so it must stand directly
// in a function body: the lock is then held until the function returns. The call is counted before
// the lock is taken. The mutex is recursive, so a thread that already holds it can enter again.
#define IEC_ENTER(fn) \
    IEC_COUNT_CALL(fn); \
    std::lock_guard<std::recursive_mutex> guard(Lock())

// Compares the handle with that of the current application, so a handle kept from another
// application gives nullptr. The pointer is used after the return, so callers hold the lock from
// IEC_ENTER throughout.
Application* AppFor(RTS_HANDLE hInterface) {
    Application* a = Current();
    if (!a || !RTS_HANDLE_VALID(hInterface) || hInterface != a->interfaceHandle()) return nullptr;
    return a;
}

// The instance a *3 call works on: the VarInfo decides when it is filled.
Node* Instance(Application* a, RTS_IEC_HANDLE h, const VarInfo* vi, RTS_RESULT* err) {
    *err = kNotFound;
    // Tested before wKind, so a VarInfo marked invalid is refused even when it is otherwise filled
    // in.
    if (vi && vi->wInvalid == 1) {
        *err = kBadArg;
        return nullptr;
    }
    // wKind 1 is what IecVarAccGetNode3 writes. Any other kind, such as the 0 left by
    // IecVarAccInitVarInfo, falls through to the plain lookup by handle.
    if (vi && vi->wKind == 1) {
        // The VarInfo was filled under another generation; *err is still kNotFound from the top of
        // the function.
        if (vi->generation != a->generation()) return nullptr;
        Node* n = a->node(static_cast<RTS_IEC_HANDLE>(vi->node));
        if (!n) return nullptr;
        // The handle must agree with the VarInfo: either the node's own handle or the handle of
        // the member it stands for. A memberHandle of 0 means there is none, and the test for it
        // keeps h = 0 from matching.
        if (h == n->handle || (n->memberHandle && h == n->memberHandle)) return n;
        *err = kBadArg;
        return nullptr;
    }
    // *err stays kNotFound even when a node is found, so callers look at the pointer first and
    // read *err only on nullptr.
    Node* n = a->node(h);
    return n;
}

// A node or member handle of a call without VarInfo.
struct Target {
    // After a successful FindTarget exactly one of node and member is set. The type can still be
    // null for a node without one, so callers that need it test it themselves.
    Node* node = nullptr;
    const Member* member = nullptr;
    const Type* type = nullptr;
};

// The handle's kind decides where to look: member handles go to the type table and have no
// instance, everything else goes to the node tree.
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

// The injection a call meets; a result form answers the call at once (*failed).
bool Hit(const char* fn, const Node* n, RTS_IEC_HANDLE member, RTS_IEC_HANDLE type, Injection* inj, bool* failed,
         RTS_RESULT* res) {
    *failed = false;
    // True means that an injection of some form applies, and *failed singles out the result form.
    // Callers use this in two ways: those testing Hit alone answer the other forms with kOk and an
    // empty value, while those testing Hit && failed carry on as if nothing was injected.
    if (!Injected(fn, n, member, type, inj)) return false;
    if (inj->form == InjectForm::Result) {
        *failed = true;
        if (res) *res = inj->result;
    }
    return true;
}

// Shared start of every *3 function: the instance with a type, or the failure result. *inj gets
// an injection of another form than a result (form Result: none).
Node* Typed3(const char* fn, RTS_HANDLE hIf, RTS_IEC_HANDLE h, VarInfo* vi, RTS_RESULT* res, Injection* inj) {
    *inj = Injection{};
    // The checks run from general to specific: interface, then instance, then type, then
    // injection. An injection is therefore met only by a call that would otherwise have got
    // through.
    Application* a = AppFor(hIf);
    if (!a) return Answer<Node*>(res, kNotFound, nullptr);
    RTS_RESULT err = 0;
    Node* n = Instance(a, h, vi, &err);
    if (!n) return Answer<Node*>(res, err, nullptr);
    // The node exists but carries no type, so there is no class, size or value to report: a bad
    // argument rather than an unknown handle.
    if (!n->type) return Answer<Node*>(res, kBadArg, nullptr);
    bool failed = false;
    // Hit has already stored the injected result in *res, so it must not be overwritten here.
    // Clearing *inj keeps the contract that callers only see forms they have to act on.
    if (Hit(fn, n, 0, 0, inj, &failed, res) && failed) {
        *inj = Injection{};
        return nullptr;
    }
    // Success is recorded before the caller's own checks; a caller that then finds a bad buffer
    // overwrites it through Answer.
    if (res) *res = kOk;
    return n;
}

// The bytes SetValue3 stores for "store another value": the first byte with its lowest bit flipped.
void Spoil(uint8_t* p, RTS_UI32 count) {
    // Flipping a bit guarantees a value different from the source: 6 becomes 7 and 7 becomes 6.
    // With a count of 0 nothing was stored, so nothing is touched.
    if (count) p[0] ^= 1;
}

// Class and size come from the type itself, the layout from the type behind its aliases. An alias
// of an array thus keeps its own class but shows the array's bounds. For kinds other than array
// and structure the union is left as the caller passed it.
void FillTypeDesc(const Type* t, TypeDesc* d) {
    const Type* r = t->resolved();
    d->typeClass = static_cast<RTS_I16>(t->cls);
    d->size = t->size;
    if (r->kind == Kind::Array) {
        d->_union._array.nDims = static_cast<RTS_I16>(r->dims.size());
        // The description has three bounds slots; those past the type's dimensions are zeroed. An
        // array with two dimensions fills slots 0 and 1 and gets 0..0 in slot 2.
        for (size_t i = 0; i < 3; ++i) {
            d->_union._array.bounds[i].lo = i < r->dims.size() ? r->dims[i].lo : 0;
            d->_union._array.bounds[i].hi = i < r->dims.size() ? r->dims[i].hi : 0;
        }
        d->_union._array.elemTypeNode = r->elem->handle;
    } else if (r->kind == Kind::Struct) {
        const RTS_I32 n = static_cast<RTS_I32>(r->members.size());
        // _iComponents is both input and output: on entry the room in the caller's list, on return
        // the number of members. It has to be read before the next assignment overwrites it.
        const RTS_I32 room = d->_union._struct._iComponents;
        RTS_IEC_HANDLE* list = d->_union._struct._Components;
        d->_union._struct._iComponents = n;
        if (list) {
            // A positive room limits what is written, while 0 or less sets no limit and writes all
            // n handles. With room 2 and 5 members, two handles are written but the count says 5,
            // which tells the caller how long a full list is.
            RTS_I32 write = room > 0 && room < n ? room : n;
            for (RTS_I32 i = 0; i < write; ++i) list[i] = r->members[static_cast<size_t>(i)].handle;
        }
    }
}

// The enum values of a type, in memory that stays valid after its application is gone (type
// handles are never reused).
IecEnumValue* LastingEnumValues(const Type* t) {
    // The array is copied once per type handle and found again on later calls. Map entries do not
    // move when others are added, so pointers handed out earlier stay valid. The function has its
    // own mutex and does not depend on the application lock.
    static std::mutex lock;
    static std::map<RTS_IEC_HANDLE, std::vector<IecEnumValue>> arrays;
    std::lock_guard<std::mutex> g(lock);
    std::vector<IecEnumValue>& a = arrays[t->handle];
    if (a.empty()) a = t->enumValues;
    return a.data();
}

// A member list of the host's own for a structure type (kept until the program ends).
RTS_IEC_HANDLE* HostList(const Type* t) {
    static std::mutex lock;
    // A deque, because adding at its end leaves existing elements in place, so lists already
    // handed out keep their address. Each call adds a new list.
    static std::deque<std::vector<RTS_IEC_HANDLE>> lists;
    std::lock_guard<std::mutex> g(lock);
    lists.emplace_back();
    for (const Member& m : t->members) lists.back().push_back(m.handle);
    // The end mark follows the last member, so three members give four entries and a structure
    // without members still gives a non-null list.
    lists.back().push_back(IECVARACC_INVALID);
    return lists.back().data();
}

}  // namespace

extern "C" {

RTS_HANDLE IecVarAccGetFirstInterface(RTS_UI32 flags) {
    (void)flags;
    IEC_ENTER("IecVarAccGetFirstInterface");
    // The interface mode wins over the application: modes 1 and 2 return their fixed values even
    // while one is loaded.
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
    // *phInterface is only compared, not filled in: the caller must already hold the current
    // handle, or pass a null pointer to skip the check.
    if (!a || (phInterface && *phInterface != a->interfaceHandle()))
        return Answer(pResult, kNotFound, IECVARACC_INVALID);
    Node* n = a->resolve(pszName);
    if (!n) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    Injection inj;
    bool failed = false;
    // An injection of another form reports kOk together with an invalid handle. Either way
    // pVarInfo is left as it was.
    if (Hit("IecVarAccGetNode3", n, 0, 0, &inj, &failed, pResult))
        return failed ? IECVARACC_INVALID : Answer(pResult, kOk, IECVARACC_INVALID);
    // Records what Instance later checks: the kind that marks it as filled, the node and the
    // generation. A node without a type gets typeNode -1 and size 0.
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
    Injection inj;
    Node* n = Typed3("IecVarAccGetTypeClass3", hInterface, hNode, pVarInfo, pResult, &inj);
    // A named type reports TYPE3_USERDEF here. The class behind the name comes from
    // IecVarAccGetTypeClassFromType, using the handle from IecVarAccGetTypeNode3.
    return n ? n->type->rawClass() : TYPE3_NONE;
}

RTS_IEC_HANDLE IecVarAccGetTypeNode3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo,
                                     RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeNode3");
    Injection inj;
    Node* n = Typed3("IecVarAccGetTypeNode3", hInterface, hNode, pVarInfo, pResult, &inj);
    // Typed3 has already set the result to kOk, so the caller sees success with an invalid handle.
    if (n && inj.form == InjectForm::InvalidHandle) return IECVARACC_INVALID;
    return n ? n->type->handle : IECVARACC_INVALID;
}

RTS_UI32 IecVarAccGetSize3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetSize3");
    Injection inj;
    Node* n = Typed3("IecVarAccGetSize3", hInterface, hNode, pVarInfo, pResult, &inj);
    return n ? n->type->size : 0;
}

RTS_UI32 IecVarAccGetValue3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo, void* pDest,
                            RTS_UI32 size, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetValue3");
    Injection inj;
    Node* n = Typed3("IecVarAccGetValue3", hInterface, hNode, pVarInfo, pResult, &inj);
    if (!n) return 0;
    // A null buffer is accepted only with size 0; such a call copies nothing and returns 0 with
    // kOk.
    if (!pDest && size) return Answer<RTS_UI32>(pResult, kBadArg, 0);
    // Copies no more than the smaller of buffer and type: for a 4-byte type, size 10 gives 4 bytes
    // and size 2 gives the first 2. Neither is an error, so the returned count is what tells the
    // caller.
    RTS_UI32 count = size < n->type->size ? size : n->type->size;
    // A short count can only lower the number of bytes, and the result stays kOk.
    if (inj.form == InjectForm::Short && inj.count < count) count = inj.count;
    // Current() cannot be null here: Typed3 found the application under the lock that is still
    // held.
    if (count) std::memcpy(pDest, Current()->data(n), count);
    return count;
}

RTS_UI32 IecVarAccSetValue3(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, VarInfo* pVarInfo, const void* pSrc,
                            RTS_UI32 size, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccSetValue3");
    Injection inj;
    Node* n = Typed3("IecVarAccSetValue3", hInterface, hNode, pVarInfo, pResult, &inj);
    if (!n) return 0;
    if (!pSrc && size) return Answer<RTS_UI32>(pResult, kBadArg, 0);
    RTS_UI32 count = size < n->type->size ? size : n->type->size;
    if (inj.form == InjectForm::Short && inj.count < count) count = inj.count;
    // memmove rather than memcpy, since the source may itself lie in the application's memory and
    // overlap the target.
    if (count) std::memmove(Current()->data(n), pSrc, count);
    // Runs after the copy and leaves count and result as for a good write, so only reading the
    // value back shows the difference.
    if (inj.form == InjectForm::Other) Spoil(Current()->data(n), count);
    return count;
}

RTS_UI16 IecVarAccGetAccessRights(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetAccessRights");
    Application* a = AppFor(hInterface);
    Node* n = a ? a->node(hNode) : nullptr;
    // Separates the two failures: a node without a type is a bad argument, while a missing
    // application or node is not found.
    if (!n || !n->type) return Answer<RTS_UI16>(pResult, n ? kBadArg : kNotFound, 0);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetAccessRights", n, 0, 0, &inj, &failed, pResult) && failed) return 0;
    // Only the two lowest bits are reported, so stored rights of 7 read as 3.
    return Answer<RTS_UI16>(pResult, kOk, n->rights & 3);
}

RTS_RESULT IecVarAccGetTypeDesc(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, TypeDesc* pTypeDesc) {
    IEC_ENTER("IecVarAccGetTypeDesc");
    Application* a = AppFor(hInterface);
    if (!a) return kNotFound;
    if (!pTypeDesc) return kBadArg;
    const Type* t = a->types().byHandle(hType);
    if (!t) return kNotFound;
    Injection inj;
    bool failed = false;
    RTS_RESULT r = kOk;
    // This function returns its result instead of storing it through a pointer, so Hit writes an
    // injected one into the local r.
    if (Hit("IecVarAccGetTypeDesc", nullptr, 0, hType, &inj, &failed, &r) && failed) return r;
    TypeDescOverride o;
    const bool over = TypeDescOverrideFor(hType, &o);
    // A query without a list finds one of the host's already filled in.
    if (over && o.filled && t->resolved()->kind == Kind::Struct && !pTypeDesc->_union._struct._Components) {
        // Whatever count the caller passed does not describe the host's list. Setting it to 0
        // makes FillTypeDesc write all the handles.
        pTypeDesc->_union._struct._iComponents = 0;
        pTypeDesc->_union._struct._Components = HostList(t->resolved());
    }
    FillTypeDesc(t, pTypeDesc);
    if (!over) return kOk;
    // Overrides come after the fill so that they replace real values; a negative field means no
    // override. The one for members changes only the reported count, not the handles in the list.
    if (o.typeClass >= 0) pTypeDesc->typeClass = static_cast<RTS_I16>(o.typeClass);
    if (o.size >= 0) pTypeDesc->size = static_cast<RTS_UI32>(o.size);
    if (o.nDims >= 0) pTypeDesc->_union._array.nDims = static_cast<RTS_I16>(o.nDims);
    if (o.members >= 0) pTypeDesc->_union._struct._iComponents = o.members;
    return kOk;
}

const char* IecVarAccGetNodeName(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetNodeName");
    Application* a = AppFor(hInterface);
    Target t;
    if (!a || !FindTarget(a, hNode, &t)) return Answer<const char*>(pResult, kNotFound, nullptr);
    Injection inj;
    bool failed = false;
    // The member handle is passed on only when the target is a member; for a node the node itself
    // identifies the call.
    if (Hit("IecVarAccGetNodeName", t.node, t.member ? hNode : 0, 0, &inj, &failed, pResult))
        return failed ? nullptr : Answer<const char*>(pResult, kOk, nullptr);
    // A member's name goes through Intern, so the returned pointer does not depend on the lifetime
    // of the type table.
    return Answer(pResult, kOk, t.member ? Intern(t.member->name) : t.node->pszName);
}

RTS_IEC_HANDLE IecVarAccGetTypeNode(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeNode");
    Application* a = AppFor(hInterface);
    Target t;
    // Accepts member handles as well as nodes, unlike the calls that go through Typed3. A target
    // without a type counts as not found here, where Typed3 answers a bad argument.
    if (!a || !FindTarget(a, hNode, &t) || !t.type) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetTypeNode", t.node, t.member ? hNode : 0, 0, &inj, &failed, pResult))
        return failed ? IECVARACC_INVALID : Answer(pResult, kOk, IECVARACC_INVALID);
    return Answer(pResult, kOk, t.type->handle);
}

RTS_UI32 IecVarAccGetSize(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetSize");
    Application* a = AppFor(hInterface);
    Target t;
    if (!a || !FindTarget(a, hNode, &t) || !t.type) return Answer<RTS_UI32>(pResult, kNotFound, 0);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetSize", t.node, t.member ? hNode : 0, 0, &inj, &failed, pResult) && failed) return 0;
    return Answer(pResult, kOk, t.type->size);
}

RTS_I32 IecVarAccGetTypeClass(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeClass");
    Application* a = AppFor(hInterface);
    Target t;
    if (!a || !FindTarget(a, hNode, &t) || !t.type) return Answer<RTS_I32>(pResult, kNotFound, TYPE3_NONE);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetTypeClass", t.node, t.member ? hNode : 0, 0, &inj, &failed, pResult) && failed)
        return TYPE3_NONE;
    // As in IecVarAccGetTypeClass3, a named type reports TYPE3_USERDEF rather than its own class.
    return Answer(pResult, kOk, t.type->rawClass());
}

RTS_UI32 IecVarAccGetClientOffset(RTS_HANDLE hInterface, RTS_IEC_HANDLE hMember, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetClientOffset");
    Application* a = AppFor(hInterface);
    if (!a) return Answer<RTS_UI32>(pResult, kNotFound, 0);
    const Member* m = a->types().member(hMember);
    Node* n = m ? nullptr : a->node(hMember);
    // An existing node that is not a structure member has no offset within a parent and is a bad
    // argument; a handle that matches nothing is not found.
    if (!m && !(n && n->kind == NodeKind::MemberNode)) return Answer<RTS_UI32>(pResult, n ? kBadArg : kNotFound, 0);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetClientOffset", n, m ? hMember : 0, 0, &inj, &failed, pResult) && failed) return 0;
    // A member stores its offset within the structure. A node's offset shares its base with that
    // of its parent, so the difference is taken: a node at 24 in a parent at 16 gives 8.
    return Answer(pResult, kOk, m ? m->offset : n->offset - n->parent->offset);
}

RTS_RESULT IecVarAccInitVarInfo(VarInfo* pVarInfo) {
    IEC_COUNT_CALL("IecVarAccInitVarInfo");
    Injection inj;
    // Touches no application state, hence no lock. An injection of any form is answered with its
    // result, even before the null check.
    if (Injected("IecVarAccInitVarInfo", nullptr, 0, 0, &inj)) return inj.result;
    if (!pVarInfo) return kBadArg;
    // All zero means neither invalid nor filled, so Instance goes by the handle alone until
    // IecVarAccGetNode3 fills the struct.
    std::memset(pVarInfo, 0, sizeof(*pVarInfo));
    return kOk;
}

RTS_RESULT IecVarAccExitVarInfo(VarInfo* pVarInfo) {
    (void)pVarInfo;
    IEC_COUNT_CALL("IecVarAccExitVarInfo");
    Injection inj;
    if (Injected("IecVarAccExitVarInfo", nullptr, 0, 0, &inj)) return inj.result;
    // A VarInfo owns nothing, so there is nothing to release and the struct is left unchanged.
    return kOk;
}

RTS_IEC_HANDLE IecVarAccBrowseGetRoot(RTS_HANDLE hInterface, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccBrowseGetRoot");
    Application* a = AppFor(hInterface);
    if (!a) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccBrowseGetRoot", a->root(), 0, 0, &inj, &failed, pResult))
        return failed ? IECVARACC_INVALID : Answer(pResult, kOk, IECVARACC_INVALID);
    // Starting point of a tree walk: IecVarAccBrowseDown gives a node's first child and
    // IecVarAccBrowseGetNext the sibling after it.
    return Answer(pResult, kOk, a->root()->handle);
}

RTS_IEC_HANDLE IecVarAccBrowseDown(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccBrowseDown");
    Application* a = AppFor(hInterface);
    Node* n = a ? a->node(hNode) : nullptr;
    if (!n) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccBrowseDown", n, 0, 0, &inj, &failed, pResult))
        return failed ? IECVARACC_INVALID : Answer(pResult, kOk, IECVARACC_INVALID);
    // A node without children answers ERR_FAILED, which a caller can tell from the kNotFound of an
    // unknown handle.
    if (n->children.empty()) return Answer(pResult, ERR_FAILED, IECVARACC_INVALID);
    return Answer(pResult, kOk, n->children.front()->handle);
}

RTS_IEC_HANDLE IecVarAccBrowseGetNext(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccBrowseGetNext");
    Application* a = AppFor(hInterface);
    Node* n = a ? a->node(hNode) : nullptr;
    // The last sibling and an unknown handle give the same answer. This comes before the injection
    // check, so the end of a sibling list meets no injection.
    if (!n || !n->next) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccBrowseGetNext", n, 0, 0, &inj, &failed, pResult))
        return failed ? IECVARACC_INVALID : Answer(pResult, kOk, IECVARACC_INVALID);
    return Answer(pResult, kOk, n->next->handle);
}

RTS_UI16 IecVarAccGetNodeType(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetNodeType");
    Application* a = AppFor(hInterface);
    Node* n = a ? a->node(hNode) : nullptr;
    if (!n) return Answer<RTS_UI16>(pResult, kNotFound, 0);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetNodeType", n, 0, 0, &inj, &failed, pResult) && failed) return 0;
    // A node type set on the node, 0 included, takes precedence; a negative one means it is
    // derived from the node's kind.
    if (n->nodeType >= 0) return Answer<RTS_UI16>(pResult, kOk, static_cast<RTS_UI16>(n->nodeType));
    bool folder = n->kind == NodeKind::Root || n->kind == NodeKind::Folder;
    return Answer<RTS_UI16>(pResult, kOk, folder ? IECVARACC_NODE_FOLDER : IECVARACC_NODE_VARIABLE);
}

RTS_I32 IecVarAccGetNodeFullPath(RTS_HANDLE hInterface, RTS_IEC_HANDLE hNode, char* pszPath, RTS_I32 size,
                                 RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetNodeFullPath");
    if (!pszPath || size <= 0) return Answer(pResult, kBadArg, 0);
    // Emptied before any lookup, so every later failure leaves a valid empty string in the buffer.
    pszPath[0] = 0;
    Application* a = AppFor(hInterface);
    Target t;
    if (!a || !FindTarget(a, hNode, &t)) return Answer(pResult, kNotFound, 0);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetNodeFullPath", t.node, t.member ? hNode : 0, 0, &inj, &failed, pResult))
        return failed ? 0 : Answer(pResult, kOk, 0);
    // A member handle names no instance: its path is the member's in the first variable holding it.
    const std::string path = t.member ? a->memberPath(hNode) : t.node->fullPath;
    if (path.empty()) return Answer(pResult, kNotFound, 0);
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
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetTypeName", nullptr, 0, hType, &inj, &failed, pResult))
        return failed ? nullptr : Answer<const char*>(pResult, kOk, nullptr);
    // A type without a declared name is no error: the result is kOk and the name nullptr.
    return Answer(pResult, kOk, t->name.empty() ? nullptr : Intern(t->name));
}

IecEnumValue* IecVarAccGetEnumValues(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, RTS_UI16* pCount,
                                     RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetEnumValues");
    Application* a = AppFor(hInterface);
    const Type* t = a ? a->types().byHandle(hType) : nullptr;
    if (!t) return Answer<IecEnumValue*>(pResult, kNotFound, nullptr);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetEnumValues", nullptr, 0, hType, &inj, &failed, pResult))
        return failed ? nullptr : Answer<IecEnumValue*>(pResult, kOk, nullptr);
    // Aliases are followed first, so an alias of an enum gives the enum's values. *pCount is
    // written only once the type is known to be an enum.
    t = t->resolved();
    if (t->kind != Kind::Enum) return Answer<IecEnumValue*>(pResult, ERR_NOT_SUPPORTED, nullptr);
    if (pCount) *pCount = static_cast<RTS_UI16>(t->enumValues.size());
    return Answer(pResult, kOk, LastingEnumValues(t));
}

RTS_UI32 IecVarAccGetNumOfTypes(RTS_HANDLE hInterface, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetNumOfTypes");
    Application* a = AppFor(hInterface);
    if (!a) return Answer<RTS_UI32>(pResult, kNotFound, 0);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetNumOfTypes", nullptr, 0, 0, &inj, &failed, pResult) && failed) return 0;
    // Valid indexes for IecVarAccGetTypeNodeByIndex run from 0 to this count minus 1.
    return Answer(pResult, kOk, static_cast<RTS_UI32>(a->types().all().size()));
}

RTS_IEC_HANDLE IecVarAccGetTypeNodeByIndex(RTS_HANDLE hInterface, RTS_UI32 index, RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeNodeByIndex");
    Application* a = AppFor(hInterface);
    if (!a || index >= a->types().all().size()) return Answer(pResult, kNotFound, IECVARACC_INVALID);
    // Fetched before the injection check so that an injection can be matched by the type's handle.
    const RTS_IEC_HANDLE h = a->types().all()[index]->handle;
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetTypeNodeByIndex", nullptr, 0, h, &inj, &failed, pResult))
        return failed ? IECVARACC_INVALID : Answer(pResult, kOk, IECVARACC_INVALID);
    return Answer(pResult, kOk, h);
}

// Modes: 0 the type's class, 1 its base type's class, 2 POU type (none), 4 an enum's base class.
RTS_I32 IecVarAccGetTypeClassFromType(RTS_HANDLE hInterface, RTS_IEC_HANDLE hType, RTS_UI32 mode,
                                      RTS_RESULT* pResult) {
    IEC_ENTER("IecVarAccGetTypeClassFromType");
    Application* a = AppFor(hInterface);
    const Type* t = a ? a->types().byHandle(hType) : nullptr;
    if (!t) return Answer<RTS_I32>(pResult, kNotFound, TYPE3_NONE);
    Injection inj;
    bool failed = false;
    if (Hit("IecVarAccGetTypeClassFromType", nullptr, 0, hType, &inj, &failed, pResult) && failed) return TYPE3_NONE;
    // Modes 1 and 4 look through aliases; mode 0 deliberately uses t and reports the class of the
    // alias itself.
    const Type* r = t->resolved();
    switch (mode) {
        case 0:
            return Answer(pResult, kOk, t->cls);
        case 1:
            // An array keeps its element type in elem, not in base, so it needs its own case: an
            // array of INT gives the class of INT. Other types without a base fall back to their
            // own class.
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
