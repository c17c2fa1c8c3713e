// Failure injection and type description overrides of the IEC variable access, per function and
// per path.
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "iec_app.h"

namespace host {
namespace iec {
namespace {

// What a function works on: how a path is matched against its calls.
enum class On { Node, NodeOrMember, Type, Global };

// Inject checks the requested form against these flags and refuses one that does not fit the
// function. A plain result needs no flag.
struct FunctionInfo {
    On on;
    bool handle;  // returns a handle: takes "invalid"
    bool text;    // returns a text: takes "noname"
    bool bytes;   // moves bytes: takes "short"
    bool store;   // writes: takes "other"
};

// Built once, on the first call. Inject refuses a name that is not listed here, while Injected
// treats such a name as On::Node.
const std::map<std::string, FunctionInfo>& Functions() {
    static const std::map<std::string, FunctionInfo> f = {
        {"IecVarAccGetNode3", {On::Node, true, false, false, false}},
        {"IecVarAccGetTypeClass3", {On::Node, false, false, false, false}},
        {"IecVarAccGetTypeNode3", {On::Node, true, false, false, false}},
        {"IecVarAccGetSize3", {On::Node, false, false, false, false}},
        {"IecVarAccGetValue3", {On::Node, false, false, true, false}},
        {"IecVarAccSetValue3", {On::Node, false, false, true, true}},
        {"IecVarAccGetAccessRights", {On::Node, false, false, false, false}},
        {"IecVarAccGetTypeDesc", {On::Type, false, false, false, false}},
        {"IecVarAccGetNodeName", {On::NodeOrMember, false, true, false, false}},
        {"IecVarAccGetTypeNode", {On::NodeOrMember, true, false, false, false}},
        {"IecVarAccGetSize", {On::NodeOrMember, false, false, false, false}},
        {"IecVarAccGetTypeClass", {On::NodeOrMember, false, false, false, false}},
        {"IecVarAccGetClientOffset", {On::NodeOrMember, false, false, false, false}},
        {"IecVarAccInitVarInfo", {On::Global, false, false, false, false}},
        {"IecVarAccExitVarInfo", {On::Global, false, false, false, false}},
        {"IecVarAccBrowseGetRoot", {On::Global, true, false, false, false}},
        {"IecVarAccBrowseDown", {On::Node, true, false, false, false}},
        {"IecVarAccBrowseGetNext", {On::Node, true, false, false, false}},
        {"IecVarAccGetNodeType", {On::Node, false, false, false, false}},
        {"IecVarAccGetNodeFullPath", {On::NodeOrMember, false, true, false, false}},
        {"IecVarAccGetTypeName", {On::Type, false, true, false, false}},
        {"IecVarAccGetEnumValues", {On::Type, false, true, false, false}},
        {"IecVarAccGetNumOfTypes", {On::Global, false, false, false, false}},
        {"IecVarAccGetTypeNodeByIndex", {On::Type, true, false, false, false}},
        {"IecVarAccGetTypeClassFromType", {On::Type, false, false, false, false}},
    };
    return f;
}

// seen counts the matching calls since the injection was set, so that the first ones can be let
// through. Setting the injection again starts the count anew.
struct Entry {
    Injection injection;
    uint64_t seen = 0;
};

// Guards both tables and the counters in the entries. Inject and OverrideTypeDesc check the path
// first, so the application lock taken by CheckPath is released before this one is acquired.
std::mutex g_lock;
// An empty path stands for every call of the function. A function without entries is removed from
// the outer map, because NoteInjections looks only at whether that map is empty.
std::map<std::string, std::map<std::string, Entry>> g_injections;  // function -> path -> entry
std::map<std::string, TypeDescOverride> g_overrides;               // path -> override
// Whether either table holds anything: the calls of the variable access look only at these
// while no injection or override is set. Written under g_lock after each change.
std::atomic<bool> g_anyInjection{false};
std::atomic<bool> g_anyOverride{false};

// The caller holds g_lock, so the flag cannot fall out of step with the table.
void NoteInjections() { g_anyInjection.store(!g_injections.empty(), std::memory_order_release); }
void NoteOverrides() { g_anyOverride.store(!g_overrides.empty(), std::memory_order_release); }

// Checks a path against the current application; with `typed` its node must have a type.
bool CheckPath(const std::string& path, bool typed, std::string* error) {
    // Held until the path is resolved and the node's type is read.
    std::lock_guard<std::recursive_mutex> g(Lock());
    Application* a = Current();
    if (!a) return *error = "no application", false;
    Node* n = a->resolve(path);
    if (!n || (typed && !n->type)) return *error = "unknown path '" + path + "'", false;
    return true;
}

// The path is resolved again at each call instead of keeping a node, so an entry follows the
// current application. A path that no longer resolves matches nothing.
bool Matches(On on, const std::string& path, const Node* node, RTS_IEC_HANDLE member, RTS_IEC_HANDLE type) {
    if (path.empty()) return true;
    Application* a = Current();
    Node* n = a ? a->resolve(path) : nullptr;
    if (!n) return false;
    switch (on) {
        case On::Node:
            return node == n;
        case On::NodeOrMember:
            // A call that passes a member handle is compared by that handle alone; the node counts
            // only when member is 0.
            return member ? n->memberHandle == member : node == n;
        case On::Type:
            return n->type && n->type->handle == type;
        case On::Global:
            return false;
    }
    return false;
}

}  // namespace

// Everything is checked before the table is touched, so a refused injection leaves an earlier one
// for the same path in place.
bool Inject(const std::string& function, const std::string& pathIn, const Injection& inj, std::string* error) {
    auto f = Functions().find(function);
    if (f == Functions().end()) {
        *error = function == "IecVarAccGetFirstInterface" ? "use iec interface for " + function
                                                           : "no IecVarAcc function " + function;
        return false;
    }
    const FunctionInfo& info = f->second;
    const std::string path = Trim(pathIn);
    if (!path.empty() && info.on == On::Global) return *error = function + " takes no path, only *", false;
    bool ok = true;
    switch (inj.form) {
        // 0 is refused because InjectedResult uses 0 for "nothing injected".
        case InjectForm::Result: ok = inj.result != 0; break;
        case InjectForm::InvalidHandle: ok = info.handle; break;
        case InjectForm::NoName: ok = info.text; break;
        case InjectForm::Short: ok = info.bytes; break;
        case InjectForm::Other: ok = info.store; break;
    }
    if (!ok) return *error = "that form does not fit " + function, false;
    // A function that works on types is matched by the type handle of the path's node, so that
    // node must have a type.
    if (!path.empty() && !CheckPath(path, info.on == On::Type, error)) return false;
    std::lock_guard<std::mutex> g(g_lock);
    // Creates the entry or replaces the one for the same function and path.
    Entry& e = g_injections[function][path];
    e.injection = inj;
    e.seen = 0;
    NoteInjections();
    return true;
}

// False when nothing was set for exactly this function and path. Removing the empty path leaves
// the entries of single paths alone.
bool RemoveInjection(const std::string& function, const std::string& pathIn) {
    const std::string path = Trim(pathIn);
    std::lock_guard<std::mutex> g(g_lock);
    auto f = g_injections.find(function);
    if (f == g_injections.end() || !f->second.erase(path)) return false;
    if (f->second.empty()) g_injections.erase(f);
    NoteInjections();
    return true;
}

void ClearInjections() {
    std::lock_guard<std::mutex> g(g_lock);
    g_injections.clear();
    NoteInjections();
}

// Sets a plain result without checking the function name or the path. An unknown path is stored
// all the same and matches once it resolves.
void InjectFailure(const std::string& function, const std::string& path, RTS_RESULT result) {
    if (result == 0) {
        // Whether there was anything to remove makes no difference here.
        RemoveInjection(function, path);
        return;
    }
    std::lock_guard<std::mutex> g(g_lock);
    Entry& e = g_injections[function][Trim(path)];
    e.injection = Injection{};
    e.injection.result = result;
    e.seen = 0;
    NoteInjections();
}

// Finds at most one entry for the call, counts the call on it and copies the injection to *out
// once the calls to be skipped are used up. *out stays untouched when the answer is false.
bool Injected(const char* function, const Node* node, RTS_IEC_HANDLE member, RTS_IEC_HANDLE type, Injection* out) {
    // Without any injection a call costs one atomic read and no lock.
    if (!g_anyInjection.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> g(g_lock);
    auto f = g_injections.find(function);
    if (f == g_injections.end()) return false;
    auto info = Functions().find(function);
    // InjectFailure can store functions that are missing in the table; their paths are compared
    // with the node.
    const On on = info == Functions().end() ? On::Node : info->second.on;
    // Every call first, then the paths.
    Entry* hit = nullptr;
    auto any = f->second.find("");
    if (any != f->second.end()) hit = &any->second;
    // Runs only without an entry for every call. The first matching path in map order is taken,
    // and only its counter moves.
    for (auto it = f->second.begin(); !hit && it != f->second.end(); ++it)
        if (Matches(on, it->first, node, member, type)) hit = &it->second;
    if (!hit) return false;
    // With after = 2 the first two matching calls raise seen to 1 and 2 and pass; the third makes
    // it 3 and is hit, as is each later one.
    if (++hit->seen <= hit->injection.after) return false;
    *out = hit->injection;
    return true;
}

// For callers that can only answer with a result. An injection of another form gives 0 here, but
// the call has still been counted on it.
RTS_RESULT InjectedResult(const char* function, const Node* node) {
    Injection inj;
    if (!Injected(function, node, 0, 0, &inj) || inj.form != InjectForm::Result) return 0;
    return inj.result;
}

bool OverrideTypeDesc(const std::string& pathIn, const TypeDescOverride& o, std::string* error) {
    const std::string path = Trim(pathIn);
    if (path.empty() || !CheckPath(path, true, error)) {
        if (path.empty()) *error = "a path is needed";
        return false;
    }
    std::lock_guard<std::mutex> g(g_lock);
    // A negative number means that the field is not overridden. With no field set the override of
    // the path is removed, which is not an error when there was none.
    const bool none = o.nDims < 0 && o.typeClass < 0 && o.size < 0 && o.members < 0 && !o.filled;
    if (none)
        g_overrides.erase(path);
    else
        g_overrides[path] = o;
    NoteOverrides();
    return true;
}

void ClearTypeDescOverrides() {
    std::lock_guard<std::mutex> g(g_lock);
    g_overrides.clear();
    NoteOverrides();
}

// An override is set by path but found by type handle, so it applies to every variable that shares
// the type. If several paths lead to the same type, the first in map order wins.
bool TypeDescOverrideFor(RTS_IEC_HANDLE type, TypeDescOverride* out) {
    if (!g_anyOverride.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto& o : g_overrides)
        if (Matches(On::Type, o.first, nullptr, 0, type)) return *out = o.second, true;
    return false;
}

}  // namespace iec
}  // namespace host
