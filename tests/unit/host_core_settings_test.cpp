// Settings: defaults for absent keys, the pLen rules of string values, persistence.
#include <gtest/gtest.h>

#include <cstring>

#include "host_core_test_util.h"

namespace {

using coretest::TempSettings;

// Feeds small INI texts through TempSettings, which writes them to a temporary file, loads them
// and clears the settings again when the test ends. The first three tests share kIni, whose
// unusual entries are cases in themselves: a hexadecimal number, an empty value, spaces around a
// value, and digits followed by letters. Reads are checked first, then writes followed by a reload
// from disk, then paths resolved against the file's folder, and finally results forced through the
// Settings section.
const char* kIni =
    "; demo\n[CmpBrisa]\nPortNr=8081\nLogFilter=0x10\nEmpty=\nName = Brisa Server \nBad=12ab\n"
    "[cmpwebserver]\nWebServerPortNr=8080\n";

TEST(CoreSettings, IntValues) {
    TempSettings s(kIni);
    struct Case {
        const char *section, *key;
        RTS_RESULT result;
        RTS_I32 value;
    } cases[] = {
        {"CmpBrisa", "PortNr", ERR_OK, 8081},          {"cmpbrisa", "PORTNR", ERR_OK, 8081},
        {"CmpBrisa", "LogFilter", ERR_OK, 0x10},       {"CmpWebServer", "WebServerPortNr", ERR_OK, 8080},
        {"CmpBrisa", "MaxClients", ERR_NO_OBJECT, -5}, {"Other", "PortNr", ERR_NO_OBJECT, -5},
        {"CmpBrisa", "Bad", ERR_PARAMETER, -5},
    };
    for (const Case& c : cases) {
        // No case expects 12345, so the default -5 must really be stored on failure: Bad=12ab
        // yields ERR_PARAMETER and -5, not a partial 12.
        RTS_I32 v = 12345;
        EXPECT_EQ(SettgGetIntValue(c.section, c.key, &v, -5, 0), c.result) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
}

// The length goes in as capacity without the terminator and comes back as the text's length.
// Capacity 5 cuts "Brisa Server" to "Brisa" and still returns ERR_OK.
TEST(CoreSettings, StringValuesAndLengthRules) {
    TempSettings s(kIni);
    struct Case {
        const char* key;
        RTS_I32 capacity;
        bool buffer;
        RTS_RESULT result;
        const char* text;
        RTS_I32 len;
    } cases[] = {
        {"Name", 80, true, ERR_OK, "Brisa Server", 12},
        {"Name", 5, true, ERR_OK, "Brisa", 5},
        {"Empty", 80, true, ERR_OK, "", 0},
        {"Absent", 80, true, ERR_NO_OBJECT, "dflt", 4},
        {"Absent", 2, true, ERR_NO_OBJECT, "df", 2},
        {"Name", 80, false, ERR_OK, nullptr, 12},
        {"Absent", 80, false, ERR_NO_OBJECT, nullptr, 4},
    };
    for (const Case& c : cases) {
        // Capacity 80 plus the terminator needs 81 bytes; the 'x' filling exposes a missing
        // terminator.
        char buf[81];
        std::memset(buf, 'x', sizeof buf);
        RTS_I32 len = c.capacity;
        EXPECT_EQ(SettgGetStringValue("CmpBrisa", c.key, c.buffer ? buf : nullptr, &len, "dflt", 0), c.result)
            << c.key;
        EXPECT_EQ(len, c.len) << c.key;
        if (c.text) {
            EXPECT_STREQ(buf, c.text) << c.key;
        }
    }
}

TEST(CoreSettings, WritesPersistAndSurviveReload) {
    TempSettings s(kIni);
    // The different letter case must update the existing PortNr entry, whereas MaxClients is new.
    EXPECT_EQ(SettgSetIntValue("CmpBrisa", "portnr", 9000, 10), ERR_OK);
    EXPECT_EQ(SettgSetIntValue("CmpBrisa", "MaxClients", 12, 10), ERR_OK);
    EXPECT_EQ(SettgSetStringValue("CmpBrisa", "LocalClient.1", "10.0.0.1 and more", 8), ERR_OK);
    EXPECT_EQ(SettgSetStringValue("NewSection", "Key", "v", 1), ERR_OK);
    EXPECT_EQ(SettgRemoveKey("CmpBrisa", "Bad"), ERR_OK);
    EXPECT_EQ(SettgRemoveKey("CmpBrisa", "Bad"), ERR_NO_OBJECT);
    // Stored as is, the line breaks would create section X with b=1 on reload.
    EXPECT_EQ(SettgSetStringValue("CmpBrisa", "Evil", "a\n[X]\nb=1", 9), ERR_PARAMETER);

    std::string err;
    ASSERT_TRUE(host::SettingsLoad(s.path(), &err));  // what a restart sees
    std::string text = s.Read();
    EXPECT_NE(text.find("; demo\n[CmpBrisa]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Bad="), std::string::npos) << text;
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("CmpBrisa", "PortNr", &v, 0, 0), ERR_OK);
    EXPECT_EQ(v, 9000);
    EXPECT_EQ(SettgGetIntValue("CmpBrisa", "MaxClients", &v, 0, 0), ERR_OK);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(host::SettingsGet("CmpBrisa", "LocalClient.1", ""), "10.0.0.1");
    EXPECT_EQ(host::SettingsGet("newsection", "key", ""), "v");
    EXPECT_EQ(host::SettingsGet("X", "b", "none"), "none");
}

TEST(CoreSettings, PathsRelativeToTheFile) {
    TempSettings s("[Application]\nFile=app.json\n[Log]\nDir=/var/log\n");
    // A relative value is joined to the file's folder, an absolute one stays unchanged, and an
    // absent one gives an empty string rather than the folder.
    EXPECT_EQ(host::SettingsPath("Application", "File"), s.dir() + "/app.json");
    EXPECT_EQ(host::SettingsPath("Log", "Dir"), "/var/log");
    EXPECT_EQ(host::SettingsPath("Log", "Absent"), "");
}

}  // namespace

namespace {

TEST(CoreSettings, InjectedFailures) {
    coretest::TempSettings s("[Settings]\nFail.SettgSetIntValue=7\nFail.SettgGetStringValue=3\n[A]\nk=1\n");
    EXPECT_EQ(SettgSetIntValue("A", "k", 5, 10), 7);
    // The forced failure applies to SettgGetStringValue, not to this host function, which can
    // therefore show the old value.
    EXPECT_EQ(host::SettingsGet("A", "k", ""), "1");  // nothing stored
    char buf[8];
    RTS_I32 len = 7;
    EXPECT_EQ(SettgGetStringValue("A", "k", buf, &len, "", 0), 3);
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("A", "k", &v, 0, 0), ERR_OK);
    EXPECT_EQ(v, 1);
}

}  // namespace
