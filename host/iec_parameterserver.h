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
// Test switch: every call of the function (e.g. "ParameterServerGet") answers `result`; 0 removes
// every injection of the function.
void InjectResult(const std::string& function, RTS_RESULT result);
// The same for some calls: scope "" every call, "ns" calls on the namespace, "ns:name" calls naming
// that parameter or service (GetInfo: also "name()" and "Par.member"), "ns:" calls naming none;
// `at` >= 0: ParameterServerGetNamespace for that index only; countOnly: ParameterServerGet's count
// queries only (a count and no records). Result 0 removes the injection of that scope. False with
// *error for an unknown function, namespace or name.
bool Inject(const std::string& function, RTS_RESULT result, const std::string& scope, int32_t at,
            std::string* error, bool countOnly = false);
// A parameter's current value as JSON ("ns:par", whatever its owners), and a new one.
bool ReadParameter(const std::string& nsPar, std::string* json, std::string* error);
bool WriteParameter(const std::string& nsPar, const std::string& json, std::string* error);
// What the last ParameterServerSet received: owner, namespace, count, flags and the records with
// their bytes in hex; false before the first.
bool LastSet(nlohmann::json* out);
// Owner passed to the last call of the function ("" when none yet).
std::string LastOwner(const std::string& function);

}  // namespace ps
}  // namespace host

#endif
