// Calling PLC code: only functions of the simulated PLC program, synchronously on the caller's thread.
#include <exception>

#include "host.h"
#include "plc_program.h"

extern "C" RTS_RESULT SysCpuCallIecFuncWithParams(PF_IEC_FUNCTION pfIecFunc, void* pParam, RTS_UI32 paramSize) {
    (void)paramSize;
    if (!pfIecFunc) return ERR_PARAMETER;
    if (host::plc::CallsRefused()) return ERR_FAILED;
    // A garbage code address (e.g. from a "_CBS" variable) is refused, never called.
    if (!host::plc::IsPlcFunction(pfIecFunc)) {
        if (&host::LogHost) host::LogHost(LOG_ERROR, "SysCpuCallIecFuncWithParams: %p is no PLC function",
                                          reinterpret_cast<void*>(pfIecFunc));
        return ERR_NO_OBJECT;
    }
    try {
        pfIecFunc(pParam);
    } catch (const std::exception& e) {
        if (&host::LogHost) host::LogHost(LOG_EXCEPTION, "PLC function failed: %s", e.what());
        return ERR_FAILED;
    } catch (...) {
        if (&host::LogHost) host::LogHost(LOG_EXCEPTION, "PLC function failed");
        return ERR_FAILED;
    }
    return ERR_OK;
}
