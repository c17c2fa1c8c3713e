// The simulated IEC application: symbols, browse tree and one memory image per generation.
// Every access goes through the application lock, so PLC tasks and the server never see torn
// values. A new generation (download, online change, delete) makes all earlier handles fail.
#ifndef HOST_IEC_APP_H
#define HOST_IEC_APP_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "iec_types.h"

namespace host {
namespace iec {

enum class NodeKind { Root, Folder, Variable, Element, MemberNode };

struct Node {
    RTS_IEC_HANDLE handle = 0;
    NodeKind kind = NodeKind::Root;
    std::string name;      // last path segment ("x", "arr[1]")
    const char* pszName = "";  // interned name
    std::string fullPath;  // path that IecVarAccGetNode3 resolves
    const Type* type = nullptr;
    uint32_t offset = 0;   // in the image
    uint16_t rights = 3;
    RTS_IEC_HANDLE memberHandle = 0;  // a member instance: the member handle of its structure
    int32_t nodeType = -1;            // "nodetype" of the description; -1: folder or variable
    Node* parent = nullptr;
    std::vector<Node*> children;      // root and folders
    Node* next = nullptr;             // next sibling in the browse tree
};

struct Simulation {
    Node* node = nullptr;
    std::vector<nlohmann::json> values;  // "values": written in turn (any type), instead of the increment
    size_t next = 0;
    double increment = 1;
    uint32_t periodMs = 1000;
    bool hasRange = false;
    double min = 0, max = 0;
};

class Application {
public:
    bool load(const nlohmann::json& desc, uint32_t generation, std::string* error);

    uint32_t generation() const { return m_generation; }
    RTS_HANDLE interfaceHandle() const { return m_hInterface; }
    const std::string& name() const { return m_name; }
    APPLICATION_INFO* info() { return &m_info; }
    const nlohmann::json& description() const { return m_desc; }
    TypeTable& types() { return m_types; }
    Node* root() { return m_root; }
    std::vector<Simulation>& simulations() { return m_sims; }

    Node* node(RTS_IEC_HANDLE h) const;
    // Resolves a full path, creating element and member nodes on demand; nullptr when unknown.
    Node* resolve(const std::string& path);
    uint8_t* data(const Node* n) { return reinterpret_cast<uint8_t*>(m_image.data()) + n->offset; }
    // Full path of the member in the first variable that holds it ("" when none).
    std::string memberPath(RTS_IEC_HANDLE member) const;

private:
    Node* newNode(NodeKind kind, const std::string& name, Node* parent);
    Node* folder(const std::string& path);
    void appendChild(Node* parent, Node* child);
    Node* findVariable(const std::string& path, size_t* end);
    Node* child(Node* parent, const std::string& key, const std::string& rest, size_t* pos);
    bool addVariable(const nlohmann::json& v, uint32_t* offset, std::vector<std::pair<Node*, nlohmann::json>>* init,
                     std::string* error);
    bool addSimulation(const nlohmann::json& s, std::string* error);

    uint32_t m_generation = 0;
    RTS_HANDLE m_hInterface = RTS_INVALID_HANDLE;
    std::string m_name;
    APPLICATION_INFO m_info{};
    nlohmann::json m_desc;
    TypeTable m_types;
    std::vector<std::unique_ptr<Node>> m_nodes;
    std::map<RTS_IEC_HANDLE, Node*> m_byHandle;
    std::map<std::string, Node*> m_exact;   // full names of folders and variables
    // Children of the root and the folders by "<parent handle>/<name>", as declared and lower case.
    std::unordered_map<std::string, Node*> m_childExact;
    std::unordered_map<std::string, Node*> m_childFolded;
    std::map<std::string, Node*> m_subs;    // element and member nodes by canonical key
    Node* m_root = nullptr;
    std::vector<uint64_t> m_image;
    std::vector<Simulation> m_sims;
};

// The application lock; held around every access to the current application.
std::recursive_mutex& Lock();
// The current application, nullptr when none; call with the lock held.
Application* Current();

// Test switch for IecVarAccGetFirstInterface: 0 normal, 1 answer 0, 2 answer -1.
void SetInterfaceMode(int mode);
int InterfaceMode();

// Number of calls of an IecVarAcc function since the start.
uint64_t CallCount(const std::string& function);
// The call counter of an IecVarAcc function; it stays at its address for the program's life.
std::atomic<uint64_t>& CallCounter(const char* function);
// Counts a call of the function named by the literal fn: one relaxed increment once the
// counter is found (at the first call).
#define IEC_COUNT_CALL(fn)                                                           \
    do {                                                                             \
        static std::atomic<uint64_t>& iecCounter_ = host::iec::CallCounter(fn);      \
        iecCounter_.fetch_add(1, std::memory_order_relaxed);                         \
    } while (0)

// ---- Failure injection (iec_inject.cpp)
// What an injected call does instead of its work.
enum class InjectForm {
    Result,         // fails with `result`
    InvalidHandle,  // answers handle -1 with result 0
    NoName,         // answers no text (NULL, or an empty path) with result 0
    Short,          // reads or writes only `count` bytes, result 0
    Other           // SetValue3 stores another value than it was given (result 0, full count)
};
struct Injection {
    InjectForm form = InjectForm::Result;
    RTS_RESULT result = 0;
    uint32_t count = 0;  // Short
    uint32_t after = 0;  // matching calls that pass before it takes effect
};
// Sets an injection for the IecVarAcc function and a path ("" for every call). The path names a
// node; for functions of a type handle the type of that node, for calls with a member handle the
// member of that node. Paths are resolved at every call, so an injection outlives a download.
// False with *error for an unknown function, a form the function does not take, or a path the
// current application does not resolve.
bool Inject(const std::string& function, const std::string& path, const Injection& injection, std::string* error);
// Removes one injection (false when there was none), or all.
bool RemoveInjection(const std::string& function, const std::string& path);
void ClearInjections();
// Result form (0 removes), without checks of the path.
void InjectFailure(const std::string& function, const std::string& path, RTS_RESULT result);
// The injection a call meets (counting the call for "after"); call with the application lock held.
// node: the instance or node of the call; member: a member handle; type: a type handle (0 = none).
bool Injected(const char* function, const Node* node, RTS_IEC_HANDLE member, RTS_IEC_HANDLE type, Injection* out);
// Result form only: the injected result for a call on the node, 0 when none.
RTS_RESULT InjectedResult(const char* function, const Node* node);

// Type description override for the type of the node at a path (-1: keep the field).
struct TypeDescOverride {
    int32_t nDims = -1;
    int32_t typeClass = -1;
    int64_t size = -1;
    int32_t members = -1;  // _iComponents
    bool filled = false;   // a query without a list gets a list of the host's
};
bool OverrideTypeDesc(const std::string& path, const TypeDescOverride& o, std::string* error);
void ClearTypeDescOverrides();
// The override for a type handle; call with the application lock held.
bool TypeDescOverrideFor(RTS_IEC_HANDLE type, TypeDescOverride* out);

// Loads an application from a JSON text (the description format of the file).
bool LoadApplicationText(const std::string& text, std::string* error);

}  // namespace iec
}  // namespace host

#endif
