// Node paths, reads and writes against the test server.
#include <gtest/gtest.h>

#include <open62541/types.h>

#include <cstring>
#include <string>

#include "ua_fixture.h"

namespace uatest {
namespace {

using ReadWrite = UaServerTest;

// Results of one GetValue call. The starting values are ones the tests never expect, so an output
// the component left untouched shows up; for instance, a null data pointer proves that null was
// written over 0x5. Only variant starts as null, because a non-null one would be taken for reuse.
struct Read {
    RTS_UI32 rc = 0xFFFFFFFF;
    void* variant = nullptr;
    RTS_UI16 type = 0xFFFF;
    RTS_UI8 access = 0xEE;
    void* data = reinterpret_cast<void*>(0x5);
};

// The caller has to pass variant to ClearValue after a successful read.
Read ReadNode(RTS_INTPTR client, const char* path) {
    Read r;
    r.rc = Component().GetValue(client, path, &r.variant, &r.type, &r.access, &r.data);
    return r;
}

// Returns 0 when the read failed or the type is not Int32. The expected values in the path test
// are all nonzero, so such a failure cannot pass as a match.
int32_t Int32Of(RTS_INTPTR client, const char* path, RTS_UI32* rc) {
    Read r = ReadNode(client, path);
    *rc = r.rc;
    // The number is copied out before ClearValue, as data need not outlive the variant.
    int32_t v = r.rc == 0 && r.type == UA_TYPES_INT32 && r.data ? *static_cast<int32_t*>(r.data) : 0;
    Component().ClearValue(r.variant);
    return v;
}

// A UA_String has a length and no terminating zero, so the length must be given.
std::string Text(const UA_String& s) { return std::string(reinterpret_cast<const char*>(s.data), s.length); }

}  // namespace

// The first bar ends the namespace and the rest is the identifier, further bars included
// ("2|a|b"). Each spelling has a node with its own value, so the value read shows which node was
// addressed: "2|42" must give 42, while "2|042" must give 2042 and not be normalized to 42. The
// namespace may have leading zeros: "00002|42" reaches the same node as "2|42".
TEST_F(ReadWrite, NodePathIdentifiers) {
    struct Case {
        const char* path;
        int32_t value;  // the value the test server keeps under that node
    } cases[] = {
        {"2|42", 42},           {"2|42x", 1042},        {"2|042", 2042},
        {"2|+42", 3042},        {"2| 42", 4042},        {"2|42 ", 5042},
        {"2|2147483648", 6042}, {"2|4294967295", 7042}, {"2|a|b", 8042},
        {"2|A", 9042},          {"2|-1", -1},           {"2|-2147483648", -2147483647 - 1},
        {"00002|42", 42},
    };
    for (const auto& c : cases) {
        RTS_UI32 rc = 0;
        EXPECT_EQ(Int32Of(client_, c.path, &rc), c.value) << c.path;
        EXPECT_EQ(rc, 0u) << c.path;
    }
    // An empty identifier is the empty string id: a valid path the server does not know.
    RTS_UI32 rc = 0;
    Int32Of(client_, "2|", &rc);
    // 1 means that the server had no value to give, unlike the 2 for arguments the component
    // refuses itself.
    EXPECT_EQ(rc, 1u);
}

// A path without a bar gets the plain format warning; a bad namespace gets the longer one. 70000
// fails because a namespace index has 16 bits (at most 65535), and " 2" because blanks are not
// skipped.
TEST_F(ReadWrite, BadPathsAreRefusedWithTheirWarnings) {
    const std::string format = "Invalid path to OPC Attribute. Format: NamespaceIndex|Path.";
    // HasLine compares the whole text, so the plain warning does not satisfy the namespace cases.
    const std::string ns = format + " NamespaceIndex must be a positive integer.";
    struct Case {
        const char* path;
        std::string warning;
    } cases[] = {
        {"84", format}, {"x|84", ns}, {"123456|84", ns}, {"-1|84", ns}, {" 2|42", ns}, {"70000|1", ns},
    };
    for (const auto& c : cases) {
        LogMark mark = MarkLog();
        void* v = nullptr;
        EXPECT_EQ(ua().GetValue(client_, c.path, &v, nullptr, nullptr, nullptr), 2u) << c.path;
        EXPECT_EQ(v, nullptr);
        EXPECT_TRUE(HasLine(mark, LOG_WARNING, c.warning)) << c.path;
        // Any non-null pointer will do as the value, since the path is refused first.
        EXPECT_EQ(ua().SetValue(client_, c.path, UA_TYPES_INT32, &c), 2) << c.path;
    }
    void* v = nullptr;
    // Marked after the loop, whose warnings would otherwise count. An empty or null path and a
    // missing variant pointer are refused without a log line.
    LogMark mark = MarkLog();
    EXPECT_EQ(ua().GetValue(client_, "", &v, nullptr, nullptr, nullptr), 2u);
    EXPECT_EQ(ua().GetValue(client_, nullptr, &v, nullptr, nullptr, nullptr), 2u);
    EXPECT_EQ(ua().GetValue(client_, "2|Int32", nullptr, nullptr, nullptr, nullptr), 2u);
    EXPECT_TRUE(ComponentLog(mark).empty());
}

TEST_F(ReadWrite, ReadsEachTypeWithItsIndexAccessAndData) {
    // The numbers expose wrong widths and signs: 3000000000 does not fit a signed 32-bit integer,
    // -9000000000 needs more than 32 bits and 18000000000000000000 exceeds the signed 64-bit
    // range. 1.5 and 2.25 are exact in binary, so == is reliable.
    struct Case {
        const char* path;
        RTS_UI16 type;
        std::function<bool(const void*)> check;
    } cases[] = {
        {"2|Boolean", UA_TYPES_BOOLEAN, [](const void* d) { return *static_cast<const uint8_t*>(d) == 1; }},
        {"2|SByte", UA_TYPES_SBYTE, [](const void* d) { return *static_cast<const int8_t*>(d) == -5; }},
        {"2|Byte", UA_TYPES_BYTE, [](const void* d) { return *static_cast<const uint8_t*>(d) == 200; }},
        {"2|Int16", UA_TYPES_INT16, [](const void* d) { return *static_cast<const int16_t*>(d) == -1234; }},
        {"2|UInt16", UA_TYPES_UINT16, [](const void* d) { return *static_cast<const uint16_t*>(d) == 54321; }},
        {"2|Int32", UA_TYPES_INT32, [](const void* d) { return *static_cast<const int32_t*>(d) == -123456; }},
        {"2|UInt32", UA_TYPES_UINT32, [](const void* d) { return *static_cast<const uint32_t*>(d) == 3000000000u; }},
        {"2|Int64", UA_TYPES_INT64, [](const void* d) { return *static_cast<const int64_t*>(d) == -9000000000LL; }},
        {"2|UInt64", UA_TYPES_UINT64,
         [](const void* d) { return *static_cast<const uint64_t*>(d) == 18000000000000000000ULL; }},
        {"2|Float", UA_TYPES_FLOAT, [](const void* d) { return *static_cast<const float*>(d) == 1.5f; }},
        {"2|Double", UA_TYPES_DOUBLE, [](const void* d) { return *static_cast<const double*>(d) == 2.25; }},
        {"2|String", UA_TYPES_STRING,
         [](const void* d) { return Text(*static_cast<const UA_String*>(d)) == "hello \"world\""; }},
        {"2|DateTime", UA_TYPES_DATETIME,
         [](const void* d) { return *static_cast<const UA_DateTime*>(d) == UA_DateTime_fromUnixTime(1700000000); }},
        {"2|LocalizedText", UA_TYPES_LOCALIZEDTEXT,
         [](const void* d) {
             auto* lt = static_cast<const UA_LocalizedText*>(d);
             return Text(lt->locale) == "en" && Text(lt->text) == "text";
         }},
    };
    for (const auto& c : cases) {
        Read r = ReadNode(client_, c.path);
        ASSERT_EQ(r.rc, 0u) << c.path;
        EXPECT_EQ(r.type, c.type) << c.path;
        EXPECT_EQ(r.access, UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE) << c.path;
        // Must stop the test, because check dereferences the pointer.
        ASSERT_NE(r.data, nullptr) << c.path;
        EXPECT_TRUE(c.check(r.data)) << c.path;
        EXPECT_EQ(ua().ClearValue(r.variant), 0);
    }
    Read r = ReadNode(client_, "2|ReadOnly");
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.access, UA_ACCESSLEVELMASK_READ);
    ua().ClearValue(r.variant);
}

// For an array the type is that of its elements, and data points to the first one, here 11.
TEST_F(ReadWrite, ArraysEmptyValuesAndFailedReads) {
    Read r = ReadNode(client_, "2|Array");
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(r.type, UA_TYPES_INT32);
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(r.data), 11);
    // Clear before r is assigned again, or the only pointer to this variant is lost.
    ua().ClearValue(r.variant);

    // An array without elements: the data pointer is null, never the library's sentinel.
    r = ReadNode(client_, "2|EmptyArray");
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(r.type, UA_TYPES_INT32);
    EXPECT_EQ(r.data, nullptr);
    ua().ClearValue(r.variant);

    // A node without a value differs from an empty array: the read fails with 1 and no variant is
    // handed out.
    r = ReadNode(client_, "2|Empty");
    EXPECT_EQ(r.rc, 1u);
    EXPECT_EQ(r.variant, nullptr);

    LogMark mark = MarkLog();
    r = ReadNode(client_, "2|NoSuchNode");
    EXPECT_EQ(r.rc, 1u);
    EXPECT_EQ(r.variant, nullptr);
    char line[128];
    // The log names the identifier without "2|" and prints the status in upper-case hex, here
    // 80340000.
    snprintf(line, sizeof(line), "Could not read value of OPC node id: NoSuchNode. ErrorCode: %X",
             (unsigned)UA_STATUSCODE_BADNODEIDUNKNOWN);
    EXPECT_TRUE(HasLine(mark, LOG_ERROR, line));
}

// Passing a variant back in makes GetValue refill it in place, so one handle serves many reads and
// needs a single ClearValue at the end.
TEST_F(ReadWrite, ReusedVariantIsRereadAndLeftEmptyOnFailure) {
    void* v = nullptr;
    RTS_UI16 type = 0;
    void* data = nullptr;
    ASSERT_EQ(ua().GetValue(client_, "2|String", &v, &type, nullptr, &data), 0u);
    void* first = v;
    for (int i = 0; i < 200; ++i) {
        // Even rounds read the Double and odd ones the String. The first read was a String, so
        // every round changes the type and must replace the earlier content.
        const char* path = i % 2 ? "2|String" : "2|Double";
        ASSERT_EQ(ua().GetValue(client_, path, &v, &type, nullptr, &data), 0u);
        EXPECT_EQ(v, first);
        EXPECT_EQ(type, i % 2 ? UA_TYPES_STRING : UA_TYPES_DOUBLE);
    }
    // A failed read keeps a reused variant allocated but empties it: the handle stays the
    // caller's, and a null type marks it as empty. A read that started with a null handle leaves
    // null instead.
    EXPECT_EQ(ua().GetValue(client_, "2|NoSuchNode", &v, &type, nullptr, &data), 1u);
    EXPECT_EQ(v, first);
    EXPECT_EQ(static_cast<UA_Variant*>(v)->type, nullptr);
    EXPECT_EQ(ua().ClearValue(v), 0);
}

// The values differ from those ReadsEachTypeWithItsIndexAccessAndData expects, so reading one back
// shows that the write arrived. Several lie at a limit, such as 65535 and 2147483647, and 1ULL <<
// 63 fits only the unsigned type.
TEST_F(ReadWrite, WritesEachTypeAndReadsItBack) {
    UA_Boolean b = false;
    UA_SByte sb = 100;
    UA_Byte by = 7;
    UA_Int16 i16 = 32000;
    UA_UInt16 u16 = 65535;
    UA_Int32 i32 = 2147483647;
    UA_UInt32 u32 = 4294967295u;
    UA_Int64 i64 = 1LL << 60;
    UA_UInt64 u64 = 1ULL << 63;
    UA_Float f = -0.25f;
    UA_Double d = 1e300;
    char bytes[] = "written";
    // Points at bytes without copying them; 7 is the length without the terminating zero.
    UA_String s = {7, reinterpret_cast<UA_Byte*>(bytes)};
    UA_DateTime dt = UA_DateTime_fromUnixTime(1);
    UA_LocalizedText lt = UA_LOCALIZEDTEXT(const_cast<char*>("de"), const_cast<char*>("Wert"));
    struct Case {
        const char* path;
        RTS_UI16 type;
        const void* value;
    } cases[] = {
        {"2|Boolean", UA_TYPES_BOOLEAN, &b}, {"2|SByte", UA_TYPES_SBYTE, &sb},    {"2|Byte", UA_TYPES_BYTE, &by},
        {"2|Int16", UA_TYPES_INT16, &i16},   {"2|UInt16", UA_TYPES_UINT16, &u16}, {"2|Int32", UA_TYPES_INT32, &i32},
        {"2|UInt32", UA_TYPES_UINT32, &u32}, {"2|Int64", UA_TYPES_INT64, &i64},   {"2|UInt64", UA_TYPES_UINT64, &u64},
        {"2|Float", UA_TYPES_FLOAT, &f},     {"2|Double", UA_TYPES_DOUBLE, &d},   {"2|String", UA_TYPES_STRING, &s},
        {"2|DateTime", UA_TYPES_DATETIME, &dt}, {"2|LocalizedText", UA_TYPES_LOCALIZEDTEXT, &lt},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ua().SetValue(client_, c.path, c.type, c.value), 0) << c.path;
        // The component wrote a copy: the caller's bytes may change at once.
        if (c.value == &s) memcpy(bytes, "XXXXXXX", 7);
        Read r = ReadNode(client_, c.path);
        ASSERT_EQ(r.rc, 0u) << c.path;
        ASSERT_EQ(r.type, c.type) << c.path;
        // s now points at the overwritten bytes, so the result is compared with the literal.
        if (c.value == &s) {
            EXPECT_EQ(Text(*static_cast<UA_String*>(r.data)), "written");
        } else {
            // UA_order compares by type and content, so a LocalizedText matches by its strings and
            // not by its pointers.
            EXPECT_TRUE(UA_order(r.data, c.value, &UA_TYPES[c.type]) == UA_ORDER_EQ) << c.path;
        }
        ua().ClearValue(r.variant);
    }
}

// Three refusals by the server: no write access, a Double for an Int32 node and an unknown node.
// Each returns 1 and logs an error.
TEST_F(ReadWrite, RefusedWritesAreLoggedWithTheStatus) {
    UA_Int32 i32 = 5;
    UA_Double d = 1.0;
    struct Case {
        const char* path;
        RTS_UI16 type;
        const void* value;
        const char* ident;
    } cases[] = {
        {"2|ReadOnly", UA_TYPES_INT32, &i32, "ReadOnly"},
        {"2|Int32", UA_TYPES_DOUBLE, &d, "Int32"},
        {"2|NoSuchNode", UA_TYPES_INT32, &i32, "NoSuchNode"},
    };
    for (const auto& c : cases) {
        LogMark mark = MarkLog();
        EXPECT_EQ(ua().SetValue(client_, c.path, c.type, c.value), 1) << c.path;
        bool logged = false;
        for (const auto& e : ComponentLog(mark)) {
            std::string prefix = std::string("Could not write value of OPC node id: ") + c.ident + ". ErrorCode: ";
            // Only the beginning is compared, as the status differs from case to case.
            logged |= e.classId == LOG_ERROR && e.text.rfind(prefix, 0) == 0;
        }
        EXPECT_TRUE(logged) << c.path;
    }
    // UA_TYPES_COUNT is one past the last type index. Like a null value or an empty path, it is
    // refused with 2.
    EXPECT_EQ(ua().SetValue(client_, "2|Int32", UA_TYPES_COUNT, &i32), 2);
    EXPECT_EQ(ua().SetValue(client_, "2|Int32", UA_TYPES_INT32, nullptr), 2);
    EXPECT_EQ(ua().SetValue(client_, "", UA_TYPES_INT32, &i32), 2);
}

// The server drops the session while the client still holds its handle. The next read returns the
// status itself (BadSessionIdInvalid) instead of 1, which tells the caller that the client is
// gone.
TEST_F(ReadWrite, InvalidSessionEndsTheClient) {
    ASSERT_TRUE(server_->CloseSessions());
    LogMark mark = MarkLog();
    void* v = nullptr;
    EXPECT_EQ(ua().GetValue(client_, "2|Int32", &v, nullptr, nullptr, nullptr), 0x80250000u);
    EXPECT_EQ(v, nullptr);
    EXPECT_TRUE(HasLine(mark, LOG_ERROR, "Could not read value of OPC node id: Int32. Invalid session ID."));
    bool disconnected = false;
    // Disconnecting may succeed or fail once the session is gone, so either line will do.
    for (const auto& e : ComponentLog(mark))
        disconnected |= e.text == "Disconnected from the OPCUA server." ||
                        e.text.rfind("Could not disconnect from the OPCUA server.", 0) == 0;
    EXPECT_TRUE(disconnected);
    client_ = -1;  // deleted by the component
}

}  // namespace uatest
