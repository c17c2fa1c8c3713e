// The simulated IEC application: loading, symbol lookup and the host functions around it.
#include "iec_app.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host.h"
#include "iec_parameterserver.h"
#include "plc_program.h"
#include "plc_registry.h"

namespace host {
namespace iec {

using nlohmann::json;

namespace {

// Builds an application from a JSON description, keeps it as a node tree over one memory image,
// and looks up, reads and writes its values by path. LoadApplicationText fills a new Application
// apart from the current one: types, variables with their folders, the image with its start
// values, then simulations, which need the finished tree. A complete one replaces g_current and
// raises g_generation. Lookup finds the declared variable first, then steps into elements and
// members, creating their nodes at first use. The host functions hold g_lock from lookup to data
// access; it is recursive, so a holder may call them.
std::recursive_mutex g_lock;
std::unique_ptr<Application> g_current;
uint32_t g_generation = 0;
// IecApplicationInfo hands out the address of this one object, so load and unload change its
// fields in place and a pointer obtained earlier shows the new state.
APPLICATION_INFO g_info{"", AS_NONE};
std::atomic<int> g_interfaceMode{0};

struct Counter {
    std::atomic<uint64_t> calls{0};
};
// Guards lookup and insertion in g_counts only; the counters are atomic and are raised without it.
std::mutex g_countLock;
std::map<std::string, Counter> g_counts;  // nodes stay where they are

// Rounds v up to a multiple of a, which must not be 0: AlignUp(5, 4) is 8 / 4 * 4 = 8, and
// AlignUp(8, 4) stays 8.
uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Accepts one decimal index with an optional sign and blanks around it. strtoll reports overflow
// only through errno, so errno is cleared first; a character left at end, as in "3x", rejects the
// text. *v is written on success only.
bool ParseIndex(const std::string& text, int64_t* v) {
    std::string t = Trim(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long r = std::strtoll(t.c_str(), &end, 10);
    if (errno || !end || *end || r < INT32_MIN || r > INT32_MAX) return false;
    *v = r;
    return true;
}

// Aliases are resolved first. The test relies on the order of the TYPE3 constants: whatever lies
// between the two pairs of bounds counts as numeric.
bool IsNumericScalar(const Type* t) {
    t = t->resolved();
    if (t->kind != Kind::Scalar) return false;
    return (t->cls >= TYPE3_BYTE && t->cls <= TYPE3_LREAL) || (t->cls >= TYPE3_TIME && t->cls <= TYPE3_TIMEOFDAY);
}

}  // namespace

std::recursive_mutex& Lock() { return g_lock; }
Application* Current() { return g_current.get(); }

void SetInterfaceMode(int mode) { g_interfaceMode = mode; }
int InterfaceMode() { return g_interfaceMode; }

// Creates the counter at 0 on first use. The reference may be kept after the lock is released,
// because a map never moves its entries and none is erased here.
std::atomic<uint64_t>& CallCounter(const char* function) {
    std::lock_guard<std::mutex> g(g_countLock);
    return g_counts[function].calls;
}

uint64_t CallCount(const std::string& function) {
    std::lock_guard<std::mutex> g(g_countLock);
    // Uses find rather than operator[], so asking about a function that was never counted adds no
    // entry.
    auto it = g_counts.find(function);
    return it == g_counts.end() ? 0 : it->second.calls.load(std::memory_order_relaxed);
}

// ---- Application

Node* Application::newNode(NodeKind kind, const std::string& name, Node* parent) {
    // m_nodes owns the node, and each has its own allocation, so Node pointers stay valid while
    // the vector grows. Callers still have to set path, type and offset and enter the node in the
    // name maps.
    auto n = std::make_unique<Node>();
    n->handle = NewNodeHandle();
    n->kind = kind;
    n->name = name;
    n->pszName = Intern(name);
    n->parent = parent;
    Node* p = n.get();
    m_byHandle[p->handle] = p;
    m_nodes.push_back(std::move(n));
    return p;
}

Node* Application::node(RTS_IEC_HANDLE h) const {
    auto it = m_byHandle.find(h);
    return it == m_byHandle.end() ? nullptr : it->second;
}

namespace {
// The parent handle keeps equal names in different folders apart: "x" below handle 12 becomes
// "12/x".
std::string ChildKey(const Node* parent, const std::string& name) { return std::to_string(parent->handle) + "/" + name; }

// Searches depth first and stops at the first hit. A member handle belongs to the type, not to an
// instance, so an array is entered through its lowest element only: for bounds 1..3 and 0..4 the
// path goes on with "[1,0]". The depth limit ends the descent into deeply nested types.
bool FindMember(const Type* t, const std::string& path, RTS_IEC_HANDLE h, int depth, std::string* out) {
    const Type* r = t->resolved();
    if (depth > 64) return false;
    if (r->kind == Kind::Struct) {
        for (const Member& m : r->members) {
            const std::string p = path + "." + m.name;
            if (m.handle == h) return *out = p, true;
            if (FindMember(m.type, p, h, depth + 1, out)) return true;
        }
    } else if (r->kind == Kind::Array) {
        std::string index = "[";
        for (size_t d = 0; d < r->dims.size(); ++d) index += (d ? "," : "") + std::to_string(r->dims[d].lo);
        return FindMember(r->elem, path + index + "]", h, depth + 1, out);
    }
    return false;
}
}  // namespace

std::string Application::memberPath(RTS_IEC_HANDLE member) const {
    std::string path;
    // Nodes are stored in order of creation, so the first declared variable that holds the member
    // wins. Element and member nodes made by lookups are passed over.
    for (const auto& n : m_nodes)
        if (n->kind == NodeKind::Variable && n->type && FindMember(n->type, n->fullPath, member, 0, &path)) return path;
    return std::string();
}

void Application::appendChild(Node* parent, Node* child) {
    // The previous last child must be linked before the push, while back() still refers to it.
    if (!parent->children.empty()) parent->children.back()->next = child;
    parent->children.push_back(child);
    m_childExact[ChildKey(parent, child->name)] = child;
    // emplace keeps the first entry: with both "Speed" and "SPEED" declared, "speed" finds the one
    // declared first, while the exact spellings reach their own nodes.
    m_childFolded.emplace(ChildKey(parent, Lower(child->name)), child);
}

// Returns the folder at the path and creates missing levels from the root down: "A.B" makes "A",
// then "A.B". The result is nullptr when the path or a part before one of its dots is a variable,
// since variables have no folder children.
Node* Application::folder(const std::string& path) {
    if (path.empty()) return m_root;
    auto it = m_exact.find(path);
    if (it != m_exact.end()) return it->second->kind == NodeKind::Folder ? it->second : nullptr;
    size_t dot = path.rfind('.');
    Node* parent = folder(dot == std::string::npos ? std::string() : path.substr(0, dot));
    if (!parent) return nullptr;
    Node* f = newNode(NodeKind::Folder, dot == std::string::npos ? path : path.substr(dot + 1), parent);
    f->fullPath = path;
    appendChild(parent, f);
    m_exact[path] = f;
    return f;
}

bool Application::addVariable(const json& v, uint32_t* offset, std::vector<std::pair<Node*, json>>* init,
                              std::string* error) {
    if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("type") ||
        !v["type"].is_string()) {
        *error = "a variable needs \"name\" and \"type\"";
        return false;
    }
    std::string name = Trim(v["name"].get<std::string>());
    // These checks rule out empty path segments, which findVariable could never match, and
    // brackets, which it takes as the start of an index.
    if (name.empty() || name.find_first_of("[]") != std::string::npos || name.front() == '.' ||
        name.back() == '.' || name.find("..") != std::string::npos) {
        *error = "invalid variable name '" + name + "'";
        return false;
    }
    // m_exact holds folders as well, so a variable "A" declared after "A.x" is also a duplicate.
    if (m_exact.count(name)) {
        *error = "duplicate name '" + name + "'";
        return false;
    }
    std::string typeError;
    const Type* type = m_types.parse(v["type"].get<std::string>(), &typeError);
    if (!type) {
        *error = name + ": " + typeError;
        return false;
    }
    // Bit 0 grants reading and bit 1 writing, so the default 3 is both. Elements and members
    // inherit the value from their variable.
    uint16_t rights = 3;
    if (v.contains("access")) {
        std::string a = v["access"].is_string() ? Lower(v["access"].get<std::string>()) : "";
        if (a == "rw") rights = 3;
        else if (a == "r") rights = 1;
        else if (a == "w") rights = 2;
        else if (a == "none") rights = 0;
        else {
            *error = name + ": access must be \"rw\", \"r\", \"w\" or \"none\"";
            return false;
        }
    }
    int32_t nodeType = -1;
    if (v.contains("nodetype")) {
        const json& t = v["nodetype"];
        if (!t.is_number_integer() || t.get<int64_t>() < 0 || t.get<int64_t>() > 65535) {
            *error = name + ": nodetype must be an integer 0 .. 65535";
            return false;
        }
        nodeType = t.get<int32_t>();
    }
    size_t dot = name.rfind('.');
    Node* parent = folder(dot == std::string::npos ? std::string() : name.substr(0, dot));
    if (!parent) {
        *error = "'" + name + "' lies below a variable";
        return false;
    }
    Node* n = newNode(NodeKind::Variable, dot == std::string::npos ? name : name.substr(dot + 1), parent);
    n->fullPath = name;
    n->type = type;
    n->rights = rights;
    n->nodeType = nodeType;
    *offset = AlignUp(*offset, type->align);
    // Variables are packed in declaration order with padding for alignment: at offset 5, a type of
    // size 4 and alignment 4 goes to 8, and the next one starts looking at 12.
    n->offset = *offset;
    // The sum is formed in 64 bits, so a huge type cannot wrap past the limit; below it the 32-bit
    // offsets cannot overflow.
    if (uint64_t{*offset} + type->size > 512u * 1024u * 1024u) {
        *error = "application image too large";
        return false;
    }
    *offset += type->size;
    appendChild(parent, n);
    m_exact[name] = n;
    // Start values wait in init because the image is allocated only once the total size is known.
    if (v.contains("value")) init->emplace_back(n, v["value"]);
    return true;
}

bool Application::addSimulation(const json& s, std::string* error) {
    if (!s.is_object() || !s.contains("name") || !s["name"].is_string()) {
        *error = "a simulation entry needs \"name\"";
        return false;
    }
    const std::string name = s["name"].get<std::string>();
    Simulation sim;
    // resolve also accepts paths such as "arr[1]", so a single element or member can be simulated.
    // Folders are found too, but have no type and are refused below.
    sim.node = resolve(name);
    if (!sim.node || !sim.node->type) {
        *error = "simulation: '" + name + "' is no variable";
        return false;
    }
    if (s.contains("values")) {
        // Values written in turn: NaN and infinities, whole arrays and structures.
        const json& values = s["values"];
        if (!values.is_array() || values.empty()) {
            *error = "simulation: \"values\" of '" + name + "' must be a non-empty list";
            return false;
        }
        // Each listed value is written to this buffer as a trial, so an unsuitable one fails the
        // load and the image stays untouched.
        std::vector<uint8_t> scratch(sim.node->type->size);
        for (const auto& v : values) {
            std::string e;
            if (!WriteJsonValue(sim.node->type, scratch.data(), v, &e)) {
                *error = "simulation: a value of '" + name + "': " + e;
                return false;
            }
            sim.values.push_back(v);
        }
    } else if (!IsNumericScalar(sim.node->type)) {
        *error = "simulation: '" + name + "' is no numeric variable";
        return false;
    } else {
        double inc = 1;
        if (s.contains("increment")) {
            if (!s["increment"].is_number() || !std::isfinite(s["increment"].get<double>())) {
                *error = "simulation: increment must be a finite number";
                return false;
            }
            inc = s["increment"].get<double>();
        }
        sim.increment = inc;
    }
    int64_t period = 1000;
    if (!JsonInt(s, "period_ms", 1, 86400000, &period, error)) {
        *error = "simulation: " + *error;
        return false;
    }
    sim.periodMs = static_cast<uint32_t>(period);
    for (const char* key : {"min", "max"})
        if (s.contains(key) && (!s[key].is_number() || !std::isfinite(s[key].get<double>()))) {
            *error = std::string("simulation: ") + key + " must be a finite number";
            return false;
        }
    // The range applies only when both bounds are given; with one alone hasRange stays false.
    if (s.contains("min") && s.contains("max")) {
        sim.hasRange = true;
        sim.min = s["min"].get<double>();
        sim.max = s["max"].get<double>();
    }
    m_sims.push_back(sim);
    return true;
}

bool Application::load(const json& desc, uint32_t generation, std::string* error) {
    if (!desc.is_object()) {
        *error = "the application description must be a JSON object";
        return false;
    }
    m_desc = desc;
    m_generation = generation;
    // The low 16 bits carry the generation, so generation 3 gives 0x49450003 and successive
    // applications get different handles until the count wraps after 65536.
    m_hInterface = static_cast<RTS_HANDLE>(0x49450000 + (generation & 0xFFFF));
    m_name = desc.value("name", std::string("Application"));
    m_info.pszName = Intern(m_name);
    m_info.state = AS_RUN;
    if (desc.contains("types") && !m_types.load(desc["types"], error)) return false;
    // The root has to exist before the first variable, because folder("") returns it as the parent
    // of names without a dot.
    m_root = newNode(NodeKind::Root, "", nullptr);
    std::vector<std::pair<Node*, json>> init;
    uint32_t size = 0;
    if (desc.contains("variables")) {
        if (!desc["variables"].is_array()) {
            *error = "\"variables\" must be a list";
            return false;
        }
        for (const auto& v : desc["variables"])
            if (!addVariable(v, &size, &init, error)) return false;
    }
    // Words of 8 bytes align the start of the image for 8-byte values. The extra word covers the
    // remainder and keeps an empty image addressable: 12 bytes take 2 words, 0 bytes take 1.
    // Variables without a start value remain zero.
    m_image.assign(size / 8 + 1, 0);
    for (auto& i : init) {
        std::string e;
        if (!WriteJsonValue(i.first->type, data(i.first), i.second, &e)) {
            *error = i.first->fullPath + ": " + e;
            return false;
        }
    }
    if (desc.contains("simulation")) {
        if (!desc["simulation"].is_array()) {
            *error = "\"simulation\" must be a list";
            return false;
        }
        for (const auto& s : desc["simulation"])
            if (!addSimulation(s, error)) return false;
    }
    return true;
}

// Walks the folders segment by segment: linear in the length of the path.
Node* Application::findVariable(const std::string& path, size_t* end) {
    Node* cur = m_root;
    size_t pos = 0;
    while (true) {
        size_t stop = path.find_first_of(".[", pos);
        if (stop == std::string::npos) stop = path.size();
        if (stop == pos) return nullptr;
        const std::string name = path.substr(pos, stop - pos);
        // The declared spelling is tried before the lower-case one, so names that differ only in
        // case stay reachable.
        auto it = m_childExact.find(ChildKey(cur, name));
        Node* n = it != m_childExact.end() ? it->second : nullptr;
        if (!n) {
            auto f = m_childFolded.find(ChildKey(cur, Lower(name)));
            n = f != m_childFolded.end() ? f->second : nullptr;
        }
        if (!n) return nullptr;
        // A variable ends the walk even when text follows. For "Plc.Arr[2].x" *end is 7, and child
        // handles "[2].x" from there. A folder is a result only as the last segment.
        if (n->kind == NodeKind::Variable || stop == path.size()) {
            *end = stop;
            return n;
        }
        if (path[stop] != '.') return nullptr;
        cur = n;
        pos = stop + 1;
    }
}

// Takes one step, "[...]" or ".name", from cur and moves *pos behind it. rest[*pos] must exist,
// and key must be the handle of cur as text, since it forms the key in m_subs. nullptr means a
// syntax error, a wrong type, an unknown member or an index out of bounds.
Node* Application::child(Node* cur, const std::string& key, const std::string& rest, size_t* pos) {
    const Type* t = cur->type ? cur->type->resolved() : nullptr;
    if (!t) return nullptr;
    if (rest[*pos] == '[') {
        size_t close = rest.find(']', *pos);
        if (close == std::string::npos || t->kind != Kind::Array) return nullptr;
        std::string inner = rest.substr(*pos + 1, close - *pos - 1);
        *pos = close + 1;
        std::vector<int64_t> idx;
        size_t start = 0;
        while (true) {
            size_t comma = inner.find(',', start);
            int64_t v = 0;
            if (!ParseIndex(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &v))
                return nullptr;
            idx.push_back(v);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (idx.size() != t->dims.size()) return nullptr;
        // Row-major position, last index fastest. For bounds 1..3 and 0..4, [2,3] gives 0 * 3 + 1
        // = 1, then 1 * 5 + 3 = 8; with 2-byte elements that is 16 bytes past the array.
        uint64_t linear = 0;
        std::string text = "[";
        for (size_t d = 0; d < idx.size(); ++d) {
            if (idx[d] < t->dims[d].lo || idx[d] > t->dims[d].hi) return nullptr;
            linear = linear * t->dims[d].count() + static_cast<uint64_t>(idx[d] - t->dims[d].lo);
            text += (d ? "," : "") + std::to_string(idx[d]);
        }
        text += "]";
        // The key uses the indices as parsed, so "[ 02, 3]" and "[2,3]" share one node and one
        // handle.
        std::string subKey = key + text;
        auto it = m_subs.find(subKey);
        if (it != m_subs.end()) return it->second;
        Node* n = newNode(NodeKind::Element, cur->name + text, cur);
        n->fullPath = cur->fullPath + text;
        n->type = t->elem;
        n->offset = cur->offset + static_cast<uint32_t>(linear * t->elem->size);
        n->rights = cur->rights;
        m_subs[subKey] = n;
        return n;
    }
    if (rest[*pos] != '.' || t->kind != Kind::Struct) return nullptr;
    size_t start = *pos + 1;
    size_t stop = rest.find_first_of(".[", start);
    std::string memberName = rest.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    *pos = stop == std::string::npos ? rest.size() : stop;
    const Member* m = nullptr;
    for (const auto& mem : t->members)
        if (mem.name == memberName) m = &mem;
    // Case is ignored only when no member has the exact spelling.
    if (!m)
        for (const auto& mem : t->members)
            if (Lower(mem.name) == Lower(memberName)) m = &mem;
    if (!m) return nullptr;
    std::string subKey = key + "." + Lower(m->name);
    auto it = m_subs.find(subKey);
    if (it != m_subs.end()) return it->second;
    Node* n = newNode(NodeKind::MemberNode, m->name, cur);
    n->fullPath = cur->fullPath + "." + m->name;
    n->type = m->type;
    n->offset = cur->offset + m->offset;
    n->rights = cur->rights;
    n->memberHandle = m->handle;
    m_subs[subKey] = n;
    return n;
}

// Can add nodes even for a plain read, so the application lock is needed here too. An empty path
// gives nullptr, not the root.
Node* Application::resolve(const std::string& pathIn) {
    std::string path = Trim(pathIn);
    if (path.empty()) return nullptr;
    size_t end = 0;
    Node* cur = findVariable(path, &end);
    if (!cur) return nullptr;
    if (cur->kind != NodeKind::Variable) return end == path.size() ? cur : nullptr;
    std::string rest = path.substr(end);
    std::string key = std::to_string(cur->handle);
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t before = pos;
        cur = child(cur, key, rest, &pos);
        if (!cur || pos == before) return nullptr;
        key = std::to_string(cur->handle);
    }
    return cur;
}

// ---- Loading

bool LoadApplicationText(const std::string& text, std::string* error) {
    json desc = json::parse(text, nullptr, false);
    if (desc.is_discarded()) {
        *error = "the application description is not valid JSON";
        return false;
    }
    // The new application is built in app, and g_generation and g_current change only after the
    // last check, so a bad description leaves the current application in place.
    std::unique_ptr<Application> app(new Application);
    std::lock_guard<std::recursive_mutex> g(g_lock);
    const size_t firstCell = plc::CodeCellMark();  // TCallback values get cells of the new application
    try {
        if (!app->load(desc, g_generation + 1, error)) return false;
        if (!plc::CheckDescription(desc, error)) return false;
        if (!ps::Load(desc, error)) return false;
    } catch (const std::exception& e) {
        // A member of the wrong JSON type.
        *error = std::string("invalid application description: ") + e.what();
        return false;
    }
    ++g_generation;
    g_current = std::move(app);
    g_info.pszName = g_current->info()->pszName;
    g_info.state = AS_RUN;
    plc::ApplicationChanged(firstCell);
    return true;
}

}  // namespace iec

// ---- host.h functions of the IEC application

bool IecLoadApplication(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the application description '" + path + "'";
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string e;
    if (!iec::LoadApplicationText(ss.str(), &e)) {
        *error = path + ": " + e;
        return false;
    }
    return true;
}

void IecUnloadApplication() {
    std::lock_guard<std::recursive_mutex> g(iec::Lock());
    if (!iec::g_current) return;
    // Raised here as well, so the next application cannot reuse the generation of the one being
    // removed.
    ++iec::g_generation;
    iec::g_current.reset();
    iec::g_info.state = AS_NONE;
    plc::ApplicationChanged();
}

bool IecReadJson(const std::string& path, std::string* json, std::string* error) {
    std::lock_guard<std::recursive_mutex> g(iec::Lock());
    iec::Application* app = iec::Current();
    iec::Node* n = app ? app->resolve(path) : nullptr;
    if (!n || !n->type) {
        *error = app ? "unknown variable '" + path + "'" : "no application";
        return false;
    }
    *json = iec::ReadJsonValue(n->type, app->data(n)).dump();
    return true;
}

bool IecWriteJson(const std::string& path, const std::string& text, std::string* error) {
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) {
        *error = "invalid JSON value";
        return false;
    }
    std::lock_guard<std::recursive_mutex> g(iec::Lock());
    iec::Application* app = iec::Current();
    iec::Node* n = app ? app->resolve(path) : nullptr;
    if (!n || !n->type) {
        *error = app ? "unknown variable '" + path + "'" : "no application";
        return false;
    }
    // The value is changed in a copy and stored only on success, so a failure halfway through an
    // array or structure leaves the variable as it was. Starting from the current bytes preserves
    // whatever the writer does not touch.
    std::vector<uint8_t> copy(app->data(n), app->data(n) + n->type->size);
    if (!iec::WriteJsonValue(n->type, copy.data(), v, error)) return false;
    // A zero-sized type gives an empty vector, whose data() may be null, and memcpy must not get a
    // null pointer even for 0 bytes.
    if (!copy.empty()) std::memcpy(app->data(n), copy.data(), copy.size());
    return true;
}

APPLICATION_INFO* IecApplicationInfo() {
    std::lock_guard<std::recursive_mutex> g(iec::Lock());
    return iec::g_current ? &iec::g_info : nullptr;
}

}  // namespace host
