// The diagnostic dump of the application's data types into the own log.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Brisa.h"
#include "CmpBrisa.h"
#include "CmpBrisaImports.h"
#include "core_control.h"
#include "host.h"
#include "iec_app.h"

namespace {

// Blue is negative, so the dump has to print enumeration values as signed numbers. Pair shows that
// types without enumeration values are listed too.
const char* kApp = R"({"name": "Types",
  "types": {"Color": {"enum": {"Red": 0, "Green": 5, "Blue": -2}, "base": "INT"},
            "Pair": {"struct": [["a", "INT"], ["b", "REAL"]]}},
  "variables": [{"name": "Prg.c", "type": "Color", "value": 0},
                {"name": "Prg.p", "type": "Pair"}]})";

class TypeDump : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(host::iec::LoadApplicationText(kApp, &err)) << err;
        // The dump reaches the runtime through these pointers, so they must be bound before
        // DisplayAllTypes is called.
        pfIecVarAccGetFirstInterface = &IecVarAccGetFirstInterface;
        pfIecVarAccGetNumOfTypes = &IecVarAccGetNumOfTypes;
        pfIecVarAccGetTypeNodeByIndex = &IecVarAccGetTypeNodeByIndex;
        pfIecVarAccGetTypeName = &IecVarAccGetTypeName;
        pfIecVarAccGetTypeDesc = &IecVarAccGetTypeDesc;
        pfIecVarAccGetTypeClassFromType = &IecVarAccGetTypeClassFromType;
        pfIecVarAccGetEnumValues = &IecVarAccGetEnumValues;
        pfLogAdd = &LogAdd;
        s_hLog = LOG_STD_LOGGER;
        // Clearing comes after loading, so that lines logged by the load are not taken for lines
        // of the dump.
        host::LogClearCapture();
    }
    void TearDown() override {
        s_hLog = RTS_INVALID_HANDLE;
        host::IecUnloadApplication();
    }
    // Picks the lines of the dump out of the last 200 log lines and cuts off what the logger puts
    // in front. The cut is made behind the last ": " before the keyword, so tabs in front of
    // "Enum" survive and the indent can be checked.
    static std::vector<std::string> Lines() {
        std::vector<std::string> out;
        for (const std::string& l : host::LogTail(200)) {
            size_t p = l.find("TypeIndex: ");
            if (p == std::string::npos) p = l.find("Enum ");
            if (p != std::string::npos) out.push_back(l.substr(l.rfind(": ", p) + 2));
        }
        return out;
    }
};

TEST_F(TypeDump, EveryNamedTypeAndTheValuesOfItsEnumeration) {
    DisplayAllTypes();
    std::vector<std::string> lines = Lines();
    auto color = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find("Name: Color,") != std::string::npos; });
    ASSERT_NE(color, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_NE(color->find("TypeDesc: 25"), std::string::npos) << *color;
    // Three enum lines follow, indented by two tabs, in the runtime's order.
    ASSERT_GE(lines.end() - color, 4);
    std::vector<std::string> enums(color + 1, color + 4);
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the line.
    for (const std::string& e : enums) EXPECT_EQ(e.rfind("\t\tEnum ", 0), 0u) << e;
    // The three lines are joined into one text, so the values may come in any order.
    std::string all = ::testing::PrintToString(enums);
    for (const char* want : {"Name: Red, Value: 0", "Name: Green, Value: 5", "Name: Blue, Value: -2"})
        EXPECT_NE(all.find(want), std::string::npos) << all;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Name: Pair,") != std::string::npos; }));
}

TEST_F(TypeDump, NothingWithoutAnApplication) {
    // The function pointers and the log stay bound; only the application is gone.
    host::IecUnloadApplication();
    DisplayAllTypes();
    EXPECT_TRUE(Lines().empty());
}

}  // namespace
