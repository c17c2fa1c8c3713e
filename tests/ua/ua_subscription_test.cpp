// Subscriptions, monitored items and the pump against the test server.
#include <gtest/gtest.h>

#include <open62541/types.h>

#include <chrono>
#include <list>
#include <string>
#include <vector>

#include "ua_fixture.h"

namespace uatest {
namespace {

struct Recorder;

// Context of one monitored item, given to RegValue and handed back to its callbacks. It must stay
// alive at the same address until the item is deleted or the client is gone.
struct Item {
    Recorder* rec;
    RTS_UI32 monId = 0;
    RTS_UI32 subId = 0;
    std::vector<int32_t> values;
    int deleted = 0;
    // Makes the next data change unregister its own item, once.
    bool unregisterOnChange = false;
    int pumpsOnChange = 0;               // pumps made from inside the next data change
    std::vector<RTS_UI32> pumpResults;  // their results
    RTS_INTPTR client = -1;
};

// Context of a subscription, shared by its items so that order shows item and subscription
// deletions in one sequence.
struct Recorder {
    int subDeleted = 0;
    std::vector<std::string> order;  // "item" and "sub" deletions in the order they came
};

void OnStatus(void*, RTS_UI32, void*, void*) {}

void OnSubDeleted(void*, RTS_UI32, void* subContext) {
    auto* rec = static_cast<Recorder*>(subContext);
    rec->subDeleted++;
    rec->order.push_back("sub");
}

// Checks that both contexts and the id belong together, records the value and then makes the
// nested calls the item asks for. The id check relies on RegValue having stored monId before the
// first notification comes.
void OnDataChange(void*, RTS_UI32, void* subContext, RTS_UI32 monId, void* monContext, void* dataValue) {
    auto* item = static_cast<Item*>(monContext);
    EXPECT_EQ(subContext, item->rec);
    EXPECT_EQ(monId, item->monId);
    void* data = nullptr;
    RTS_UI16 type = 0;
    // In a callback ASSERT only leaves the callback; the test itself goes on, marked as failed.
    ASSERT_EQ(Component().GetValueAndTypeFromHandle(dataValue, &data, &type), 0);
    ASSERT_EQ(type, UA_TYPES_INT32);
    ASSERT_NE(data, nullptr);
    item->values.push_back(*static_cast<int32_t*>(data));
    if (item->unregisterOnChange) {
        // Cleared before the call, so another notification cannot unregister the item a second
        // time.
        item->unregisterOnChange = false;
        // The item's deleted callback runs inside this call, inside the data-change callback.
        EXPECT_EQ(Component().UnregValue(item->client, item->subId, item->monId), 0);
        EXPECT_EQ(item->deleted, 1);
    }
    // Counts down to 0, so a single data change makes all the pumps and later ones make none.
    for (; item->pumpsOnChange > 0; item->pumpsOnChange--)
        item->pumpResults.push_back(Component().Client_run_iterate(item->client, 0));
}

// The item is used after its deletion on the server, which works because the test owns it, not the
// component.
void OnItemDeleted(void*, RTS_UI32, void* subContext, RTS_UI32 monId, void* monContext) {
    auto* item = static_cast<Item*>(monContext);
    EXPECT_EQ(subContext, item->rec);
    EXPECT_EQ(monId, item->monId);
    item->deleted++;
    item->rec->order.push_back("item");
}

class Subscriptions : public UaServerTest {
protected:
    // EXPECT is used because ASSERT cannot leave a function that returns a value; after a failure
    // the id returned is 0, unless the call stored one.
    RTS_UI32 Subscribe() {
        double interval = 50.0;
        RTS_UI32 lifetime = 0, keepAlive = 0, subId = 0;
        EXPECT_EQ(ua().CreateSubscription(client_, &interval, &lifetime, &keepAlive, 0, 1, 0, &rec_, OnStatus,
                                          OnSubDeleted, &subId),
                  0);
        return subId;
    }
    // The context is filled before RegValue, as callbacks may use it from then on. Returns 0, 1
    // when the server refuses the item and 2 for a bad path.
    RTS_RESULT Register(RTS_UI32 subId, const char* path, Item* item) {
        item->rec = &rec_;
        item->client = client_;
        item->subId = subId;
        return ua().RegValue(client_, subId, path, 0, item, OnDataChange, OnItemDeleted, &item->monId);
    }
    // Items outlive the client: its deletion in TearDown still calls back into them.
    Item& NewItem() { return items_.emplace_back(); }
    Recorder rec_;
    // A list never moves its elements, so the references from NewItem and the context pointers
    // held by the component stay valid as items are added. A vector could move them.
    std::list<Item> items_;
};

// A format with one placeholder ignores b, as printf skips surplus arguments.
std::string Fmt(const char* f, unsigned a, unsigned b = 0) {
    char buf[256];
    snprintf(buf, sizeof(buf), f, a, b);
    return buf;
}

// rfind with position 0 matches only at the start of the text. It serves for lines that end in a
// status or a number chosen by the server.
int CountPrefix(const LogMark& mark, uint32_t classId, const std::string& prefix) {
    int n = 0;
    for (const auto& e : ComponentLog(mark))
        if (e.classId == classId && e.text.rfind(prefix, 0) == 0) n++;
    return n;
}

bool HasPrefix(const LogMark& mark, uint32_t classId, const std::string& prefix) {
    return CountPrefix(mark, classId, prefix) > 0;
}

}  // namespace

// Interval, lifetime and keep-alive count go in as wishes and come back as the server revised
// them. A keep-alive count of 0 is sent as 10. The log prints the interval with one significant
// digit, so 100 appears as 1e+02.
TEST_F(Subscriptions, CreateSendsTheCallersValuesAndWritesTheRevisedOnes) {
    LogMark mark = MarkLog();
    double interval = 100.0;
    RTS_UI32 lifetime = 600000, keepAlive = 0, subId = 0;
    ASSERT_EQ(ua().CreateSubscription(client_, &interval, &lifetime, &keepAlive, 0, 1, 0, &rec_, OnStatus,
                                      OnSubDeleted, &subId),
              0);
    EXPECT_TRUE(HasLine(mark, LOG_INFO,
                        "Going to create subscription PublishingInterval: 1e+02, LifeTimeCount: 600000, "
                        "MaxKeepAliveCount: 10."));
    EXPECT_NE(subId, 0u);
    EXPECT_GT(interval, 0.0);
    EXPECT_GT(keepAlive, 0u);
    EXPECT_GT(lifetime, 0u);
    char line[256];
    // interval, lifetime and keepAlive now hold the revised values; the lifetime asked for follows
    // in parentheses.
    snprintf(line, sizeof(line),
             "Create subscription succeeded, id %u. PublishingInterval: %.0g, LifeTimeCount: %u(600000), "
             "MaxKeepAliveCount: %u.",
             (unsigned)subId, interval, (unsigned)lifetime, (unsigned)keepAlive);
    EXPECT_TRUE(HasLine(mark, LOG_INFO, line));

    mark = MarkLog();
    // Null pointers select the defaults, 500 ms, 10000 and 10, and the caller may do without the
    // id.
    ASSERT_EQ(ua().CreateSubscription(client_, nullptr, nullptr, nullptr, 0, 0, 0, &rec_, nullptr, OnSubDeleted,
                                      nullptr),
              0);
    EXPECT_TRUE(HasLine(mark, LOG_INFO,
                        "Going to create subscription PublishingInterval: 5e+02, LifeTimeCount: 10000, "
                        "MaxKeepAliveCount: 10."));
}

// A pump made from a data-change callback runs inside another pump and fails with 1. Five failures
// in a row must give five results but only one warning.
TEST_F(Subscriptions, APumpThatKeepsFailingIsLoggedOncePerInterval) {
    RTS_UI32 subId = Subscribe();
    Item& counter = NewItem();
    ASSERT_EQ(Register(subId, "2|Counter", &counter), 0);
    // Waits for the first value, so the nested pumps happen in a later change, after the mark.
    ASSERT_TRUE(PumpUntil(client_, [&] { return !counter.values.empty(); }));
    LogMark mark = MarkLog();
    counter.pumpsOnChange = 5;  // a pump from inside the pump fails, every time
    ASSERT_TRUE(PumpUntil(client_, [&] { return counter.pumpResults.size() == 5; }));
    EXPECT_EQ(counter.pumpResults, std::vector<RTS_UI32>(5, 1u));
    EXPECT_EQ(CountPrefix(mark, LOG_WARNING, "OPCUA Iterating failed. ErrorCode: "), 1);
    // The failures inside must leave the client usable: a pump from outside works again.
    EXPECT_EQ(ua().Client_run_iterate(client_, 0), 0u);
}

TEST_F(Subscriptions, DataChangesArriveThroughThePump) {
    RTS_UI32 subId = Subscribe();
    Item& counter = NewItem();
    Item& constant = NewItem();
    LogMark mark = MarkLog();
    ASSERT_EQ(Register(subId, "2|Counter", &counter), 0);
    ASSERT_EQ(Register(subId, "2|Constant", &constant), 0);
    // The line shows the path from the bar on, without the namespace, and ends in a queue size the
    // test does not know.
    EXPECT_TRUE(HasPrefix(mark, LOG_INFO, Fmt("Create MonitoredItem |Counter succeeded, id %u. QueueSize: ",
                                              counter.monId)));
    ASSERT_TRUE(PumpUntil(client_, [&] { return counter.values.size() >= 4 && !constant.values.empty(); }));
    // Strictly rising values rule out repeated and reordered notifications.
    for (size_t i = 1; i < counter.values.size(); ++i) EXPECT_GT(counter.values[i], counter.values[i - 1]);
    // The constant reports its initial value and nothing more, although the counter's changes kept
    // arriving in the same subscription.
    EXPECT_EQ(constant.values, std::vector<int32_t>{7});
}

// The sampling interval asked for is checked, but not the revised one, which is up to the server.
TEST_F(Subscriptions, ModifyReportsTheServersAnswer) {
    RTS_UI32 subId = Subscribe();
    Item& counter = NewItem();
    ASSERT_EQ(Register(subId, "2|Counter", &counter), 0);
    LogMark mark = MarkLog();
    EXPECT_EQ(ua().RegValueChange(client_, subId, counter.monId, 250), 0);
    EXPECT_TRUE(HasPrefix(mark, LOG_INFO,
                          Fmt("The OPCUA monitored item: %u. New SamplingInterval: 250. RevisedSamplingInterval: ",
                              counter.monId)));
    mark = MarkLog();
    // The subscription exists but the item does not, so only this item is refused. The result is 1
    // with a warning, as for an unknown subscription.
    EXPECT_EQ(ua().RegValueChange(client_, subId, 9999, 250), 1);
    EXPECT_TRUE(HasPrefix(mark, LOG_WARNING, Fmt("Could not change the OPCUA monitored item: %u. ErrorCode: ", 9999)));
    // An unknown subscription fails the whole service.
    mark = MarkLog();
    EXPECT_EQ(ua().RegValueChange(client_, subId + 1000, counter.monId, 250), 1);
    EXPECT_TRUE(HasPrefix(mark, LOG_WARNING, Fmt("Could not change the OPCUA monitored item: %u.", counter.monId)));
}

TEST_F(Subscriptions, DeleteCallsTheDeletedCallbackOnce) {
    RTS_UI32 subId = Subscribe();
    Item& counter = NewItem();
    Item& constant = NewItem();
    ASSERT_EQ(Register(subId, "2|Counter", &counter), 0);
    ASSERT_EQ(Register(subId, "2|Constant", &constant), 0);
    EXPECT_EQ(ua().UnregValue(client_, subId, counter.monId), 0);
    // Already 1 without a pump: the deleted callback runs inside UnregValue.
    EXPECT_EQ(counter.deleted, 1);
    LogMark mark = MarkLog();
    // The second attempt fails with 1 and must not call the callback again.
    EXPECT_EQ(ua().UnregValue(client_, subId, counter.monId), 1);
    EXPECT_TRUE(HasPrefix(mark, LOG_ERROR,
                          Fmt("Could not unregistzer the OPCUA Item(SubId: %u, MonId: %u). ErrorCode: ", subId,
                              counter.monId)));
    EXPECT_EQ(counter.deleted, 1);
    // Changes may already have arrived during other calls, so the count is compared with this one
    // and not with 0.
    size_t seen = counter.values.size();
    // A value of the other item shows that the subscription still delivers after the deletion.
    ASSERT_TRUE(PumpUntil(client_, [&] { return !constant.values.empty(); }));
    EXPECT_EQ(counter.values.size(), seen);
}

// An unknown node and an unknown subscription give 1, a malformed or empty path gives 2. None of
// these items ever existed on the server, so neither the refusal nor the disconnect may report a
// deletion.
TEST_F(Subscriptions, RefusedItemsAreReportedWithoutDeletedCallback) {
    RTS_UI32 subId = Subscribe();
    Item& missing = NewItem();
    LogMark mark = MarkLog();
    EXPECT_EQ(Register(subId, "2|NoSuchNode", &missing), 1);
    EXPECT_TRUE(HasLine(mark, LOG_ERROR,
                        Fmt("Could not create MonitoredItem for 2|NoSuchNode. ErrorCode: %X",
                            (unsigned)UA_STATUSCODE_BADNODEIDUNKNOWN)));
    Item& other = NewItem();
    EXPECT_EQ(Register(subId + 1000, "2|Counter", &other), 1);
    Item& bad = NewItem();
    EXPECT_EQ(Register(subId, "2x|Counter", &bad), 2);
    EXPECT_EQ(Register(subId, "", &bad), 2);
    EXPECT_EQ(missing.deleted + other.deleted + bad.deleted, 0);
    // Disconnects here and not in the teardown, so that the callbacks it makes are done before the
    // last checks.
    EXPECT_EQ(ua().Disconnect(client_), 0);
    client_ = -1;
    EXPECT_EQ(missing.deleted + other.deleted + bad.deleted, 0);
    EXPECT_EQ(rec_.subDeleted, 1);
}

// The counter removes itself in its first data change, so it ends with one value and one deletion.
TEST_F(Subscriptions, CallbacksMayCallTheComponentAgain) {
    RTS_UI32 subId = Subscribe();
    Item& counter = NewItem();
    counter.unregisterOnChange = true;
    Item& constant = NewItem();
    ASSERT_EQ(Register(subId, "2|Counter", &counter), 0);
    ASSERT_TRUE(PumpUntil(client_, [&] { return counter.deleted == 1; }));
    EXPECT_EQ(counter.values.size(), 1u);
    // Later notifications of the subscription no longer reach the deleted item.
    ASSERT_EQ(Register(subId, "2|Constant", &constant), 0);
    ASSERT_TRUE(PumpUntil(client_, [&] { return !constant.values.empty(); }));
    EXPECT_EQ(counter.values.size(), 1u);
    EXPECT_EQ(counter.deleted, 1);
}

// Any call that waits for the server may deliver notifications meanwhile, so a caller has to
// expect its callbacks outside the pump too.
TEST_F(Subscriptions, CallbacksAlsoFireInsideOtherCallsAndMayDeleteTheirItem) {
    RTS_UI32 subId = Subscribe();
    Item& counter = NewItem();
    counter.unregisterOnChange = true;
    ASSERT_EQ(Register(subId, "2|Counter", &counter), 0);
    // No pump: the notification arrives inside a read, and the callback deletes its item there.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads until the callback has deleted the item, for at most 10 seconds. Each read gets a new
    // variant that must be cleared.
    while (counter.deleted == 0 && std::chrono::steady_clock::now() < end) {
        void* v = nullptr;
        ASSERT_EQ(ua().GetValue(client_, "2|Constant", &v, nullptr, nullptr, nullptr), 0u);
        ua().ClearValue(v);
    }
    ASSERT_EQ(counter.deleted, 1);
    EXPECT_EQ(counter.values.size(), 1u);
    // The callback already removed the item, so the server no longer knows its id.
    EXPECT_EQ(ua().UnregValue(client_, subId, counter.monId), 1);
    Item& constant = NewItem();
    ASSERT_EQ(Register(subId, "2|Constant", &constant), 0);
    ASSERT_TRUE(PumpUntil(client_, [&] { return !constant.values.empty(); }));
    EXPECT_EQ(counter.values.size(), 1u);
    EXPECT_EQ(ua().Disconnect(client_), 0);
    client_ = -1;
    // Disconnecting deletes what is left, here the constant; the counter is not reported twice.
    EXPECT_EQ(counter.deleted, 1);
    EXPECT_EQ(constant.deleted, 1);
}

// Deletions come from the inside out, so an item's deleted callback can still use the context of
// its subscription.
TEST_F(Subscriptions, DisconnectDeletesItemsThenTheSubscription) {
    RTS_UI32 subId = Subscribe();
    Item& a = NewItem();
    Item& b = NewItem();
    ASSERT_EQ(Register(subId, "2|Counter", &a), 0);
    ASSERT_EQ(Register(subId, "2|Constant", &b), 0);
    ASSERT_TRUE(PumpUntil(client_, [&] { return !a.values.empty() && !b.values.empty(); }));
    EXPECT_EQ(ua().Disconnect(client_), 0);
    client_ = -1;
    EXPECT_EQ(a.deleted, 1);
    EXPECT_EQ(b.deleted, 1);
    EXPECT_EQ(rec_.subDeleted, 1);
    // Both items record the same word, so their order among themselves does not matter.
    EXPECT_EQ(rec_.order, (std::vector<std::string>{"item", "item", "sub"}));
}

// Runs once with a graceful stop and once with SIGKILL, and expects the same status from both. It
// has its own server and client because it ends the server halfway.
TEST(UaConnectionLoss, PumpReportsTheClosedConnection) {
    for (bool hard : {false, true}) {
        TestServer server;
        ASSERT_TRUE(server.Start());
        const KUA& ua = Component();
        RTS_INTPTR c = ua.Connect(server.Url().c_str(), nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(c, -1);
        Recorder rec;
        Item item;
        // item.client stays -1: only the nested calls in OnDataChange need it, and none are asked
        // for here.
        item.rec = &rec;
        RTS_UI32 subId = 0;
        ASSERT_EQ(ua.CreateSubscription(c, nullptr, nullptr, nullptr, 0, 1, 0, &rec, OnStatus, OnSubDeleted, &subId),
                  0);
        ASSERT_EQ(ua.RegValue(c, subId, "2|Counter", 0, &item, OnDataChange, OnItemDeleted, &item.monId), 0);
        ASSERT_TRUE(PumpUntil(c, [&] { return !item.values.empty(); }));

        LogMark mark = MarkLog();
        server.Stop(hard);
        RTS_UI32 rc = 0;
        // The first pumps may still succeed before the loss is noticed, so it pumps until one
        // fails, for at most 20 seconds.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rc == 0 && std::chrono::steady_clock::now() < end) rc = ua.Client_run_iterate(c, 50);
        EXPECT_EQ(rc, 0x80AE0000u) << (hard ? "killed" : "stopped");
        EXPECT_TRUE(HasPrefix(mark, LOG_WARNING, "OPCUA Iterating failed. ErrorCode: "));
        // The loss is lasting: a further pump reports BadConnectionClosed again. The handle stays
        // valid until Disconnect, unlike after an invalid session, where the component deletes the
        // client itself.
        EXPECT_EQ(ua.Client_run_iterate(c, 0), 0x80AE0000u);
        // Works without a server and still makes the deleted callbacks, so the contexts can be
        // released afterwards.
        EXPECT_EQ(ua.Disconnect(c), 0);
        EXPECT_EQ(item.deleted, 1);
        EXPECT_EQ(rec.subDeleted, 1);
    }
}

}  // namespace uatest
