// A small application with every type class, for the IEC variable access tests.
#ifndef HOST_IEC_TEST_APP_H
#define HOST_IEC_TEST_APP_H

#include <string>

#include <gtest/gtest.h>

#include "iec_app.h"

namespace iectest {

// Provides a ready application whose variables sit at the edges of their types, such as -128 for a
// SINT, the largest LWORD, "inf" and "nan", next to arrays with negative bounds or three
// dimensions, nested structures and restricted access. The tests check it against fixed sizes,
// offsets, values, order and counts, so adding a variable to Prg or moving a member of Mixed
// breaks them. Prg.Case and Prg.case differ only in case, and both must load. Load hands the text
// to the loader, and the caller has to unload it again.
inline const char* kApp = R"json({
  "name": "TestApp",
  "types": {
    "Inner": {"struct": [["d", "INT"], ["e", "BOOL"]]},
    "Mixed": {"struct": [["b", "BOOL"], ["l", "LREAL"], ["i", "INT"], ["s", "STRING(5)"], ["w", "WSTRING(3)"],
                         ["bit", "BIT"], ["inner", "Inner"], ["arr", "ARRAY[0..1] OF INT"]]},
    "Other": {"struct": [["d", "DINT"], ["b", "BOOL"]]},
    "Color": {"enum": {"Red": 0, "Green": 1, "Blue": 2}, "base": "INT"},
    "MyInt": {"alias": "INT"},
    "Empty": {"struct": []}
  },
  "variables": [
    {"name": "Prg.xBool", "type": "BOOL", "value": true},
    {"name": "Prg.by", "type": "BYTE", "value": 200},
    {"name": "Prg.w", "type": "WORD", "value": 65535},
    {"name": "Prg.dw", "type": "DWORD", "value": 4000000000},
    {"name": "Prg.lw", "type": "LWORD", "value": 18446744073709551615},
    {"name": "Prg.si", "type": "SINT", "value": -128},
    {"name": "Prg.i", "type": "INT", "value": -32768},
    {"name": "Prg.di", "type": "DINT", "value": -2147483648},
    {"name": "Prg.li", "type": "LINT", "value": -9223372036854775807},
    {"name": "Prg.usi", "type": "USINT", "value": 255},
    {"name": "Prg.ui", "type": "UINT", "value": 65535},
    {"name": "Prg.udi", "type": "UDINT", "value": 3000000000},
    {"name": "Prg.uli", "type": "ULINT", "value": 12345678901234},
    {"name": "Prg.r", "type": "REAL", "value": "inf"},
    {"name": "Prg.lr", "type": "LREAL", "value": "nan"},
    {"name": "Prg.t", "type": "TIME", "value": 1000},
    {"name": "Prg.d", "type": "DATE", "value": 86400},
    {"name": "Prg.dt", "type": "DT", "value": 1700000000},
    {"name": "Prg.tod", "type": "TOD", "value": 3600000},
    {"name": "Prg.ptr", "type": "POINTER TO INT"},
    {"name": "Prg.sub", "type": "INT(0..100)", "value": 50},
    {"name": "Prg.s", "type": "STRING(10)", "value": "a\"b\\\u00fc"},
    {"name": "Prg.sDef", "type": "STRING"},
    {"name": "Prg.ws", "type": "WSTRING(10)", "value": "\u20ac\ud83d\ude00"},
    {"name": "Prg.arr", "type": "ARRAY[1..3] OF INT", "value": [1, 2, 3]},
    {"name": "Prg.neg", "type": "ARRAY[-3..-1] OF DINT", "value": [-3, -2, -1]},
    {"name": "Prg.m", "type": "ARRAY[1..2,5..6] OF INT", "value": [[1, 2], [3, 4]]},
    {"name": "Prg.m3", "type": "ARRAY[0..1,0..1,0..1] OF BOOL", "value": [[[true, false], [false, true]], [[true, true], [false, false]]]},
    {"name": "Prg.arrSt", "type": "ARRAY[1..2] OF Inner", "value": [{"d": 7}, {"d": 8, "e": true}]},
    {"name": "Prg.mix", "type": "Mixed", "value": {"b": true, "l": 2.5, "i": -7, "s": "hey", "inner": {"d": 11}}},
    {"name": "Prg.oth", "type": "Other"},
    {"name": "Prg.e", "type": "Color", "value": "Blue"},
    {"name": "Prg.al", "type": "MyInt", "value": 42},
    {"name": "Prg.empty", "type": "Empty"},
    {"name": "Prg.ro", "type": "INT", "access": "r"},
    {"name": "Prg.wo", "type": "ARRAY[1..2] OF INT", "access": "w"},
    {"name": "Prg.no", "type": "Inner", "access": "none"},
    {"name": "Prg.Case", "type": "INT", "value": 1},
    {"name": "Prg.case", "type": "INT", "value": 2},
    {"name": "Other.Sub.v", "type": "INT"},
    {"name": "top", "type": "INT"}
  ],
  "simulation": [{"name": "Prg.i", "increment": 1, "period_ms": 5}]
})json";

// Loads kApp (or another text) as the current application.
inline void Load(const std::string& text = kApp) {
    // Calling this while an application is loaded is allowed and replaces it, even with the same
    // text. Handles and VarInfo obtained before are refused from then on and must be looked up
    // again.
    std::string err;
    // ASSERT_TRUE needs a function that returns void, and a failure leaves only Load itself.
    // Called from SetUp, it still keeps the test body from running; called inside a test, the
    // lines after the call go on.
    ASSERT_TRUE(host::iec::LoadApplicationText(text, &err)) << err;
}

}  // namespace iectest

#endif
