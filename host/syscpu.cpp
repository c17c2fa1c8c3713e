// Calling PLC code: only functions of the simulated PLC program, synchronously on the caller's
// thread, on an exactly sized copy of the block (as the platform copies a block by its size).
#include <cstring>
#include <exception>

#include "host.h"
#include "plc_program.h"
#include "plc_registry.h"

extern "C" RTS_RESULT SysCpuCallIecFuncWithParams(PF_IEC_FUNCTION pfIecFunc, void* pParam, RTS_UI32 paramSize) {
    if (!pfIecFunc) return ERR_PARAMETER;
    if (host::plc::CallsRefused()) return ERR_FAILED;
    // A garbage code address (e.g. from a "_CBS" variable) is refused, never called.
    const host::plc::PlcFunction* f = host::plc::FindByCode(pfIecFunc);
    if (!f) {
        host::LogHost(LOG_ERROR, "SysCpuCallIecFuncWithParams: %p is no PLC function",
                      reinterpret_cast<void*>(pfIecFunc));
        return ERR_NO_OBJECT;
    }
    const size_t expected = host::plc::BlockSize(f->kind, f->fb);
    if (expected != 0 && (paramSize != expected || pParam == nullptr)) {
        host::LogHost(LOG_ERROR, "SysCpuCallIecFuncWithParams: %s takes a %s block of %u bytes%s, not %u bytes",
                      f->name, host::plc::KindName(f->kind), static_cast<unsigned>(expected),
                      f->fb ? " with its instance word" : "", static_cast<unsigned>(paramSize));
        return ERR_PARAMETER;
    }
    // The function works on a heap copy of exactly paramSize bytes: reads beyond it are seen.
    void* copy = nullptr;
    if (pParam && paramSize) {
        copy = ::operator new(paramSize);
        std::memcpy(copy, pParam, paramSize);
    }
    host::plc::CountCall(*f);
    RTS_RESULT result = ERR_OK;
    try {
        pfIecFunc(copy ? copy : pParam);
    } catch (const std::exception& e) {
        host::LogHost(LOG_EXCEPTION, "PLC function %s failed: %s", f->name, e.what());
        result = ERR_FAILED;
    } catch (...) {
        host::LogHost(LOG_EXCEPTION, "PLC function %s failed", f->name);
        result = ERR_FAILED;
    }
    if (copy) {
        std::memcpy(pParam, copy, paramSize);
        ::operator delete(copy);
    }
    return result;
}
