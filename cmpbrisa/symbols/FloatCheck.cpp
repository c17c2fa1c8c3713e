// Finite tests for REAL and LREAL values written as JSON.
#include <cstring>

#include "Symbols.h"

int IsNan(double d) {
    // A NaN compares unequal to itself; infinities pass here, so the callers test them by bit
    // pattern.
    return d != d ? 1 : 0;
}

int IsValidFloat(float f) {
    RTS_UI32 bits;
    memcpy(&bits, &f, sizeof(bits));
    if (bits == 0x7F800000u || bits == 0xFF800000u)
        return 0;
    return IsNan((double)f) ? 0 : 1;
}

int IsValidDouble(double d) {
    RTS_UI64 bits;
    memcpy(&bits, &d, sizeof(bits));
    RTS_UI32 hi = (RTS_UI32)(bits >> 32);
    RTS_UI32 lo = (RTS_UI32)bits;
    // An infinite double has zero in all fraction bits, so the low half counts too.
    if ((hi == 0x7FF00000u || hi == 0xFFF00000u) && lo == 0)
        return 0;
    return IsNan(d) ? 0 : 1;
}
