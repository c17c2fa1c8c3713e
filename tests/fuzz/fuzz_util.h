// Shared set-up of the fuzz targets: the component's imports bound to the runtime program's functions.
#ifndef FUZZ_UTIL_H
#define FUZZ_UTIL_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "CmpBrisa.h"
#include "CmpBrisaImports.h"
#include "host.h"
#include "kWS.h"

extern "C" RTS_RESULT ImportFunctions(void);

namespace fuzz {

// Log lines are formatted as the runtime would, but not kept: what a run leaves behind would make
// every run look like a leak to the fuzzer.
inline RTS_RESULT FormatOnly(RTS_HANDLE, RTS_UI32, RTS_UI32, RTS_RESULT, RTS_UI32, const char* fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    return ERR_OK;
}

// Binds every import by name, as the component manager would; once.
inline void Bind() {
    static bool done = false;
    if (done) return;
    s_pfCMGetAPI2 = CMGetAPI2;
    s_pfCMCreateInstance = CMCreateInstance;
    s_pfCMDeleteInstance2 = CMDeleteInstance2;
    ImportFunctions();
    pfLogAdd = &FormatOnly;
    done = true;
}

// Loads an application description given as JSON text.
inline void LoadApp(const char* json) {
    std::string path = "/tmp/brisa-fuzz-app-" + std::to_string(::getpid()) + ".json";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(json, f);
        std::fclose(f);
    }
    std::string error;
    host::IecLoadApplication(path, &error);
    std::remove(path.c_str());
}

// The connection record of one run: one record for all runs (it is large), cleared each time.
inline kWS_SOCKET* Record() {
    static kWS_SOCKET* record = static_cast<kWS_SOCKET*>(std::malloc(sizeof(kWS_SOCKET)));
    std::memset(record, 0, sizeof(kWS_SOCKET));
    return record;
}

inline int Quiet(kWS_CONTEXT*, kWS_SOCKET**, int, SessionData*, void*, int) { return 0; }

}  // namespace fuzz

#endif
