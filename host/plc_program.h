// The simulated PLC program: PLC tasks, simulation of changing values, the PLC functions the
// server calls (login check) and the calls of the components' IEC library functions by name.
#ifndef HOST_PLC_PROGRAM_H
#define HOST_PLC_PROGRAM_H

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "rts.h"

namespace host {
namespace plc {

// The application was loaded, replaced or removed (called with the application lock held):
// the program starts again and registers its callbacks anew.
// Code cells from firstNewCell on (a CodeCellMark taken before the load) belong to the new one.
void ApplicationChanged(size_t firstNewCell = ~size_t{0});

// Checks the "plc" key of an application description.
bool CheckDescription(const nlohmann::json& desc, std::string* error);

// Functions of the PLC program by name (what a "_CBS" cell or a callback slot may hold);
// nullptr when there is none.
PF_IEC_FUNCTION FindFunction(const std::string& name);
// True for the code address of a function of the PLC program.
bool IsPlcFunction(PF_IEC_FUNCTION f);
// Test switch: SysCpuCallIecFuncWithParams does not call, answers non-zero.
void SetCallsRefused(bool refused);
bool CallsRefused();
// Number of calls of the login check since the start.
unsigned LoginCalls();
// Runs fn on the PLC task and waits until it ran (bounded); false with *error otherwise.
bool RunOnPlcTask(std::function<void()> fn, std::string* error);
// Instance of the login function block (what the program registers with "instance": true).
RTS_UINTPTR LoginInstance();
// True once the program has registered its callbacks for the current application.
bool Registered();

}  // namespace plc
}  // namespace host

#endif
