// PLC callback slots, the last-error text and the session token.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "Brisa.h"

namespace {

// Exercises three pieces of process-wide state: the callback slots filled by registration calls,
// the last-error text that only the serving task may set, and the session tokens. SetUp points the
// runtime function pointers at real functions, then empties the slots, the serving task and the
// text, because these globals outlive a single test. Register and SetCode put their arguments into
// the parameter block the tested functions take and hand back its result field. The last test sets
// a writer thread against a reading loop to show that a slot is read as one pair.
class ProtocolSlots : public ::testing::Test {
protected:
    void SetUp() override {
        pfSysTaskGetCurrent = &SysTaskGetCurrent;
        pfSysUtilConvStringToUTF83 = &SysUtilConvStringToUTF83;
        pfSysUtilCreateUUID = &SysUtilCreateUUID;
        ClearCallbackSlots();
        ghTaskCurrent = RTS_INVALID_HANDLE;
        sIECLastError[0] = '\0';
    }
};

// The block carries the address of the code, not the code itself, so cell has to live until fn
// returns. The result starts at 0xFFFF, which no test expects, so a 0 or 24 must have been written
// by fn.
RTS_UI32 Register(void (*fn)(fc_registercallback_struct*), int kind, RTS_UINTPTR instance, RTS_UINTPTR code) {
    RTS_UINTPTR cell = code;
    fc_registercallback_struct p{static_cast<RTS_I16>(kind), instance, &cell, 0xFFFF};
    fn(&p);
    return p.result;
}

TEST_F(ProtocolSlots, KindsAcceptedByEachFunction) {
    // The position in this array is the kind: kind 2 must land in sgCallbackFctMsgGetType.
    TCallback* slots[] = {&sgCallbackFctLogin, &sgCallbackFctSet, &sgCallbackFctMsgGetType, &sgCallbackFctMsgGetAll,
                          &sgCallbackFctSetP};
    // -1 and 5 lie just outside the five slots, so both ends of the range check are tried.
    for (int kind = -1; kind <= 5; kind++) {
        SCOPED_TRACE(kind);
        bool known = kind >= 0 && kind <= 4;
        EXPECT_EQ(Register(registercallbackfun, kind, 7, 0x1000 + kind), (kind == 0 || kind == 1) ? 0u : 24u);
        // registercallbackfun runs first in each round, so for kinds 2 to 4 the slot must still be
        // empty from SetUp when it is checked here.
        if (known && kind >= 2) {
            EXPECT_EQ(slots[kind]->pfCode, 0u);  // left alone
        }
        // Instance 9 and code 0x2000 differ from the 7 and 0x1000 used above, so for kinds 0 and 1
        // this also shows that a second registration replaces the first.
        EXPECT_EQ(Register(fc_registercallback, kind, 9, 0x2000 + kind), known ? 0u : 24u);
        if (known) {
            EXPECT_EQ(slots[kind]->dwInstance, 9u);
            EXPECT_EQ(slots[kind]->pfCode, static_cast<RTS_UINTPTR>(0x2000 + kind));
        }
    }
    // A code of 0 is accepted and leaves the slot without a callback.
    EXPECT_EQ(Register(fc_registercallback, 0, 0, 0), 0u);
    EXPECT_EQ(sgCallbackFctLogin.pfCode, 0u);
    ClearCallbackSlots();
    for (TCallback* s : slots) EXPECT_EQ(s->pfCode | s->dwInstance, 0u);
}

RTS_UI32 SetCode(RTS_I32 code) {
    fc_setlasterror_struct p{code, 0xFFFF};
    fc_setlasterror(&p);
    return p.result;
}

TEST_F(ProtocolSlots, LastErrorOnlyFromTheServingTask) {
    // SetUp left ghTaskCurrent invalid, so the calling thread does not count as the serving task
    // and the text stays empty.
    EXPECT_EQ(SetCode(-7), 22u);  // no request prepared yet
    EXPECT_STREQ(sIECLastError, "");
    PrepareLastError();
    EXPECT_EQ(SetCode(-7), 0u);
    EXPECT_STREQ(sIECLastError, "-7");
    RTS_UI32 other = 0;
    std::thread t([&] { other = SetCode(5); });
    // Joining first makes the write to other complete before it is read.
    t.join();
    EXPECT_EQ(other, 22u);
    EXPECT_STREQ(sIECLastError, "-7");
    fc_setlasterror_struct p{42, 0xFFFF};
    setlasterrorfun(&p);
    EXPECT_EQ(p.result, 0u);
    EXPECT_STREQ(sIECLastError, "42");
    PrepareLastError();
    EXPECT_STREQ(sIECLastError, "");
}

TEST_F(ProtocolSlots, LastErrorTextIsConvertedToUtf8) {
    PrepareLastError();
    fc_setlasterrorstring_struct p;
    memset(&p, 0, sizeof(p));
    strcpy(p.text, "Zu gro\xDF");
    fc_setlasterrorstring(&p);
    EXPECT_EQ(p.result, 0u);
    EXPECT_STREQ(sIECLastError, "Zu gro\xC3\x9F");
    // Quotes, backslashes and control characters are kept as they are: replies escape them.
    strcpy(p.text, "a\"b\\c\x01\xE4");
    fc_setlasterrorstring(&p);
    EXPECT_STREQ(sIECLastError, "a\"b\\c\x01\xC3\xA4");
    // 80 characters without a terminator in the block stay within the block.
    memset(p.text, '\xE9', sizeof(p.text));
    fc_setlasterrorstring(&p);
    EXPECT_EQ(p.result, 0u);
    // Each 0xE9 turns into two UTF-8 bytes, so 80 characters give 160 bytes.
    EXPECT_EQ(strlen(sIECLastError), 160u);
}

TEST_F(ProtocolSlots, SessionTokens) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        char token[BRISA_TOKEN_LEN + 1];
        // With no zero byte in the buffer beforehand, the end of the string found below must have
        // been written by CreateUUID.
        memset(token, 'x', sizeof(token));
        ASSERT_EQ(CreateUUID(token, sizeof(token), 0), 1);
        std::string t(token);
        ASSERT_EQ(t.size(), 22u);
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                  std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
    pfSysUtilCreateUUID = nullptr;
    char token[BRISA_TOKEN_LEN + 1] = "unchanged";
    EXPECT_EQ(CreateUUID(token, sizeof(token), 0), 0);
    EXPECT_STREQ(token, "unchanged");
}


// Registrations and clearings on one thread, reads on another: every read sees one pair whole, an
// instance with the code registered with it.
TEST_F(ProtocolSlots, SlotIsReadAsOnePair) {
    // No half occurs in two rows, so a torn read such as 0x1000 with 0x2222 matches none of them.
    // The row of zeros stands for a cleared slot.
    const RTS_UINTPTR pairs[][2] = {{0x1000, 0x1111}, {0x2000, 0x2222}, {0, 0}};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed); i++) {
            const RTS_UINTPTR* p = pairs[i % 3];
            if (p[1] == 0)
                ClearCallbackSlots();
            else
                Register(fc_registercallback, 0, p[0], p[1]);
        }
    });
    long mixed = 0, changes = 0;
    RTS_UINTPTR last = 1;
    for (int i = 0; i < 2000000 && mixed == 0; i++) {
        TCallback t = ReadSlot(sgCallbackFctLogin);
        bool whole = false;
        for (const auto& p : pairs) whole = whole || (t.dwInstance == p[0] && t.pfCode == p[1]);
        mixed += !whole;
        changes += t.pfCode != last;
        last = t.pfCode;
    }
    // The writer loops until it sees this flag, so it must be set before the join.
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(changes, 0);  // the reads did see the registrations change
}

}  // namespace
