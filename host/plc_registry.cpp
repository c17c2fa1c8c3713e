// The typed function table of the simulated PLC program.
#include "plc_registry.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace host {
namespace plc {
namespace {

// PLC memory of a function block instance.
struct FbInstance {
    uint32_t magic = 0x46424953;
    // Points at the def of the owning Entry, which lives on the heap and so keeps its address.
    const PlcFunction* function = nullptr;
};

// One registered function with its call count and last recorded input. recorded is kept separately
// because a JSON null may itself be what was recorded.
struct Entry {
    PlcFunction def;
    std::unique_ptr<FbInstance> instance;
    unsigned calls = 0;
    bool recorded = false;
    nlohmann::json last;
};

struct Table {
    // Recursive, because a function here may call another that locks again, as RetireCodeCells
    // does with RetireCodeCellsBefore.
    std::recursive_mutex lock;
    std::map<std::string, std::unique_ptr<Entry>> byName;
    // Refers to entries owned by byName, so an entry must not be removed there while it is listed
    // here.
    std::map<PF_IEC_FUNCTION, Entry*> byCode;
    std::deque<RTS_UINTPTR> cells;  // never shrinks: the server may keep a cell's address
    size_t cellsOfGeneration = 0;   // index of the first cell of the current generation
    std::vector<ProgramPart> parts;
    std::map<std::string, ConsoleFn> commands;  // "word sub"
};

// Built on first use, so registrars in other source files can fill it during static initialisation
// in whatever order they run.
Table& T() {
    static Table t;
    return t;
}

// The caller must hold the table lock.
Entry* Find(const std::string& name) {
    auto it = T().byName.find(name);
    return it == T().byName.end() ? nullptr : it->second.get();
}

}  // namespace

// Copies the struct but not the text behind f.name, so the name must live as long as the program,
// as a string literal does.
void DefineFunction(const PlcFunction& f) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    auto e = std::make_unique<Entry>();
    e->def = f;
    if (f.fb) {
        e->instance = std::make_unique<FbInstance>();
        e->instance->function = &e->def;
    }
    // Has to come before the next line, which moves e away.
    T().byCode[f.code] = e.get();
    T().byName[f.name] = std::move(e);
}

// The pointer stays valid after the lock is released, as long as the name is not defined again.
const PlcFunction* FindByName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    Entry* e = Find(name);
    return e ? &e->def : nullptr;
}

const PlcFunction* FindByCode(PF_IEC_FUNCTION code) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    auto it = T().byCode.find(code);
    return it == T().byCode.end() ? nullptr : &it->second->def;
}

size_t BlockSize(BlockKind kind, bool fb) {
    size_t plain = 0, withInstance = 0;
    switch (kind) {
// Each line fills in both sizes for one kind, and fb picks one at the end. Login gives
// sizeof(LoginCallParams) for a plain function and the size of the same block behind an instance
// word for a function block. T is the block type here, not the table function.
#define BRISA_BLOCK(K, T)                                   \
    case BlockKind::K:                                      \
        plain = sizeof(T);                                  \
        withInstance = sizeof(IecInstanceBlock<T>);         \
        break;
        BRISA_BLOCK(Login, LoginCallParams)
        BRISA_BLOCK(SetValidate, SetValidateCallParams)
        BRISA_BLOCK(SetCallback, SetCallbackParams)
        BRISA_BLOCK(SetNotify, SetNotifyParams)
        BRISA_BLOCK(MsgGetType, MsgGetTypeParams)
        BRISA_BLOCK(MsgGetAll, MsgGetAllParams)
        BRISA_BLOCK(RpcCall, RpcCallParams)
#undef BRISA_BLOCK
        case BlockKind::Any:
            return 0;
    }
    return fb ? withInstance : plain;
}

// An unknown slot number maps to Any, for which BlockSize returns 0.
BlockKind KindOfCallbackSlot(int callbackKind) {
    switch (callbackKind) {
        case CALLBACK_KIND_LOGIN: return BlockKind::Login;
        case CALLBACK_KIND_SET: return BlockKind::SetValidate;
        case CALLBACK_KIND_MSG_GETTYPE: return BlockKind::MsgGetType;
        case CALLBACK_KIND_MSG_GETALL: return BlockKind::MsgGetAll;
        case CALLBACK_KIND_SET_NOTIFY: return BlockKind::SetNotify;
        default: return BlockKind::Any;
    }
}

const char* KindName(BlockKind kind) {
    switch (kind) {
        case BlockKind::Login: return "login";
        case BlockKind::SetValidate: return "write check";
        case BlockKind::SetCallback: return "write function";
        case BlockKind::SetNotify: return "write notification";
        case BlockKind::MsgGetType: return "message-list description";
        case BlockKind::MsgGetAll: return "message-list contents";
        case BlockKind::RpcCall: return "callable";
        case BlockKind::Any: return "any";
    }
    return "?";
}

// Looks the entry up by name, so a copy of the definition works as well. The word is the address
// of the FbInstance.
RTS_UINTPTR InstanceOf(const PlcFunction& f) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    Entry* e = Find(f.name);
    return e && e->instance ? reinterpret_cast<RTS_UINTPTR>(e->instance.get()) : 0;
}

bool IsInstanceOf(const char* name, RTS_UINTPTR instance) {
    const PlcFunction* f = FindByName(name);
    // The test for 0 matters because InstanceOf returns 0 for a plain function; without it an
    // empty instance word would match one.
    return f && instance != 0 && instance == InstanceOf(*f);
}

// Keeps only the latest value and ignores a name that is not registered.
void Record(const std::string& name, nlohmann::json what) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    if (Entry* e = Find(name)) {
        e->last = std::move(what);
        e->recorded = true;
    }
}

// Leaves *out untouched when it returns false.
bool LastCall(const std::string& name, nlohmann::json* out) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    Entry* e = Find(name);
    if (!e || !e->recorded) return false;
    *out = e->last;
    return true;
}

unsigned Calls(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    Entry* e = Find(name);
    return e ? e->calls : 0;
}

void CountCall(const PlcFunction& f) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    if (Entry* e = Find(f.name)) ++e->calls;
}

// The returned address stays valid because push_back on a deque does not move existing elements,
// which a vector would do.
RTS_UINTPTR* NewCodeCell(PF_IEC_FUNCTION code) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    T().cells.push_back(reinterpret_cast<RTS_UINTPTR>(code));
    return &T().cells.back();
}

void RetireCodeCells() {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    RetireCodeCellsBefore(T().cells.size());
}

size_t CodeCellMark() {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    return T().cells.size();
}

void RetireCodeCellsBefore(size_t mark) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    mark = std::min(mark, T().cells.size());
    // With 5 cells, a generation starting at 2 and a mark of 4, cells 2 and 3 are zeroed, cell 4
    // survives and the new generation starts at 4. A mark beyond the end is cut to 5 and retires
    // everything.
    for (size_t i = T().cellsOfGeneration; i < mark; ++i) T().cells[i] = 0;
    // The start never moves back: a mark of 1 in that example zeroes nothing and leaves it at 2.
    T().cellsOfGeneration = std::max(T().cellsOfGeneration, mark);
}

void DefinePart(const ProgramPart& p) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    T().parts.push_back(p);
}

bool CheckParts(const nlohmann::json& plc, std::string* error) {
    std::vector<ProgramPart> parts;
    {
        std::lock_guard<std::recursive_mutex> g(T().lock);
        // Works on a copy, so the check functions run without the table lock. They run in the
        // order the parts were defined, and the first refusal ends the check with its error text.
        parts = T().parts;
    }
    for (const ProgramPart& p : parts) {
        if (!p.check || !plc.is_object() || !plc.contains(p.key)) continue;
        if (!p.check(plc[p.key], error)) return false;
    }
    return true;
}

void StartParts(const nlohmann::json& plc) {
    std::vector<ProgramPart> parts;
    {
        std::lock_guard<std::recursive_mutex> g(T().lock);
        parts = T().parts;
    }
    // Stands in for an absent key, so every part with a start function is called at each program
    // start and must accept null.
    static const nlohmann::json none;
    for (const ProgramPart& p : parts) {
        if (!p.start) continue;
        p.start(plc.is_object() && plc.contains(p.key) ? plc[p.key] : none);
    }
}

void DefineConsoleCommand(const char* word, const char* sub, ConsoleFn run) {
    std::lock_guard<std::recursive_mutex> g(T().lock);
    // The two words are joined with one space, the same form RunConsoleCommand builds for its
    // lookup. Defining a pair again replaces the earlier function.
    T().commands[std::string(word) + " " + sub] = run;
}

bool RunConsoleCommand(const std::string& word, const std::string& rest, std::string* reply) {
    std::string sub = rest, args;
    size_t sp = rest.find(' ');
    if (sp != std::string::npos) {
        sub = rest.substr(0, sp);
        // Drops the spaces between the subcommand and its arguments: "last  Echo" gives "last" and
        // "Echo", while "last " gives empty arguments.
        args = rest.substr(rest.find_first_not_of(' ', sp) == std::string::npos ? rest.size()
                                                                                  : rest.find_first_not_of(' ', sp));
    }
    ConsoleFn fn = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(T().lock);
        auto it = T().commands.find(word + " " + sub);
        if (it == T().commands.end()) return false;
        // Only the pointer is fetched under the lock; the command runs after it is released. When
        // nothing matches, *reply stays unchanged.
        fn = it->second;
    }
    *reply = fn(args);
    return true;
}

namespace {

std::string CmdLast(const std::string& name) {
    if (!FindByName(name)) return "ERR no PLC function " + name;
    nlohmann::json j;
    if (!LastCall(name, &j)) return "ERR " + name + " has recorded nothing";
    // The replace handler writes a substitute for bytes that are not valid UTF-8, where dump()
    // would otherwise throw.
    return "OK " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CmdCalls(const std::string& name) {
    if (!FindByName(name)) return "ERR no PLC function " + name;
    return "OK " + std::to_string(Calls(name));
}

std::string CmdFunctions(const std::string&) {
    nlohmann::json list = nlohmann::json::array();
    // Held while the map is walked, since a definition could change it. The map order makes the
    // list sorted by name.
    std::lock_guard<std::recursive_mutex> g(T().lock);
    for (const auto& e : T().byName)
        list.push_back({{"name", e.first}, {"block", KindName(e.second->def.kind)}, {"fb", e.second->def.fb}});
    return "OK " + list.dump();
}

// Found under the keys "plc last", "plc calls" and "plc functions"; the first two take the
// function name as their argument.
PLC_CONSOLE_COMMAND(kLast, "plc", "last", CmdLast);
PLC_CONSOLE_COMMAND(kCalls, "plc", "calls", CmdCalls);
PLC_CONSOLE_COMMAND(kFunctions, "plc", "functions", CmdFunctions);

}  // namespace

}  // namespace plc
}  // namespace host
