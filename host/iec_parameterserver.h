// The ParameterServer stand-in: namespaces of parameters and services declared in the
// application description under "parameterserver".
#ifndef HOST_IEC_PARAMETERSERVER_H
#define HOST_IEC_PARAMETERSERVER_H

#include <string>

#include <nlohmann/json.hpp>

#include "rts.h"

namespace host {
namespace ps {

// desc: the whole application description; without a "parameterserver" key there is none.
bool Load(const nlohmann::json& desc, std::string* error);
// True while a ParameterServer is configured.
bool Configured();
// Test switch: the function (e.g. "ParameterServerGet") answers `result`; 0 removes it.
void InjectResult(const std::string& function, RTS_RESULT result);
// Owner passed to the last call of the function ("" when none yet).
std::string LastOwner(const std::string& function);

}  // namespace ps
}  // namespace host

#endif
