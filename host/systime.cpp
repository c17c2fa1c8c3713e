// Millisecond clock: monotonic, 32 bits, wrapping. TimeSetStartMs moves it so that tests can
// cross the wrap ([SysTime] StartMs=).
#include <atomic>
#include <chrono>

#include "core_control.h"
#include "rts.h"

namespace {

std::atomic<uint32_t> g_offset{0};

uint32_t RawMs() {
    using namespace std::chrono;
    return (uint32_t)(uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace host {

void TimeSetStartMs(uint32_t startMs) { g_offset = startMs - RawMs(); }

void TimeAdvanceMs(int64_t ms) { g_offset += static_cast<uint32_t>(ms); }

}  // namespace host

extern "C" RTS_UI32 SysTimeGetMs(void) { return RawMs() + g_offset.load(); }
