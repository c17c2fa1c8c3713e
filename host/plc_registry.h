// The PLC functions of the simulated PLC program, typed by the parameter block they take, with
// a recorder of what each last received, the code cells of the current application generation,
// the program parts that read their keys of the description's "plc" object, and console
// commands that parts add.
#ifndef HOST_PLC_REGISTRY_H
#define HOST_PLC_REGISTRY_H

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "rts.h"

namespace host {
namespace plc {

// Parameter block a PLC function takes (rts_iecblocks.h). Any: a test function that takes every
// block and reads none of it.
enum class BlockKind { Login, SetValidate, SetCallback, SetNotify, MsgGetType, MsgGetAll, RpcCall, Any };

struct PlcFunction {
    const char* name;      // name in the console and the description, e.g. "EchoFb"
    PF_IEC_FUNCTION code;  // void f(void* block)
    BlockKind kind;
    bool fb;  // function-block method: the block starts with the instance word
};

// Adds a function to the program (usually at static initialisation through PLC_FUNCTION).
void DefineFunction(const PlcFunction& f);
const PlcFunction* FindByName(const std::string& name);
const PlcFunction* FindByCode(PF_IEC_FUNCTION code);
// Exact size of the block a caller passes to a function of this kind and form (0 for Any).
size_t BlockSize(BlockKind kind, bool fb);
// Block kind of the callback slots 0..4 of fc_registercallback.
BlockKind KindOfCallbackSlot(int callbackKind);
const char* KindName(BlockKind kind);
// The instance of a function-block function (PLC memory of its own); 0 for plain functions.
RTS_UINTPTR InstanceOf(const PlcFunction& f);
// True when instance is the function's own instance.
bool IsInstanceOf(const char* name, RTS_UINTPTR instance);

// Recorder: a function stores what it received; the console answers "plc last <name>" with it.
void Record(const std::string& name, nlohmann::json what);
bool LastCall(const std::string& name, nlohmann::json* out);
// Calls that reached the function (counted by the runtime's call function).
unsigned Calls(const std::string& name);
void CountCall(const PlcFunction& f);

// A code cell (PLC memory holding a code address) of the current application generation. Cells of
// older generations are zeroed, never freed, at every application change.
RTS_UINTPTR* NewCodeCell(PF_IEC_FUNCTION code);
void RetireCodeCells();
// Cells made from a mark on belong to the next generation: RetireCodeCellsBefore(mark) zeroes only
// the cells of the current generation made before it (a loader fills cells before the change).
size_t CodeCellMark();
void RetireCodeCellsBefore(size_t mark);

// Program parts: each reads its own key of the description's "plc" object.
struct ProgramPart {
    const char* key;
    // At load: refuses a bad value (called only when the key is present).
    bool (*check)(const nlohmann::json& value, std::string* error);
    // On the PLC task at every program start (the key's value, null when absent).
    void (*start)(const nlohmann::json& value);
};
void DefinePart(const ProgramPart& p);
bool CheckParts(const nlohmann::json& plc, std::string* error);
void StartParts(const nlohmann::json& plc);

// Console commands of parts: "<word> <sub> ..." (e.g. "plc last"); run gets the rest of the line
// and answers the whole reply line ("OK ..." or "ERR ...").
using ConsoleFn = std::string (*)(const std::string& rest);
void DefineConsoleCommand(const char* word, const char* sub, ConsoleFn run);
// The reply of a registered command, or false when none matches.
bool RunConsoleCommand(const std::string& word, const std::string& rest, std::string* reply);

struct FunctionRegistrar {
    explicit FunctionRegistrar(const PlcFunction& f) { DefineFunction(f); }
};
struct PartRegistrar {
    explicit PartRegistrar(const ProgramPart& p) { DefinePart(p); }
};
struct ConsoleRegistrar {
    ConsoleRegistrar(const char* word, const char* sub, ConsoleFn run) { DefineConsoleCommand(word, sub, run); }
};

}  // namespace plc
}  // namespace host

#define PLC_FUNCTION(var, ...) \
    static const ::host::plc::FunctionRegistrar var { ::host::plc::PlcFunction{__VA_ARGS__} }
#define PLC_PROGRAM_PART(var, ...) \
    static const ::host::plc::PartRegistrar var { ::host::plc::ProgramPart{__VA_ARGS__} }
#define PLC_CONSOLE_COMMAND(var, word, sub, fn) static const ::host::plc::ConsoleRegistrar var{word, sub, fn}

#endif
