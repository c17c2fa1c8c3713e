// Shared fixture: one test server per suite, one connected client per test.
#ifndef UA_FIXTURE_H
#define UA_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "core_control.h"
#include "ua_harness.h"

namespace uatest {

// Starts one server for a whole suite and connects a fresh client for each test, so tests of a
// suite share the server's state but not a connection.
class UaServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new TestServer();
        ASSERT_TRUE(server_->Start());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(Component().Connect, nullptr);
        client_ = ua().Connect(server_->Url().c_str(), nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(client_, -1);
        ASSERT_NE(client_, 0);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp failed, so a client that was never connected is
        // skipped here.
        if (client_ != -1 && client_ != 0) {
            EXPECT_EQ(ua().Disconnect(client_), 0);
        }
        client_ = -1;
    }
    static const KUA& ua() { return Component(); }

    static TestServer* server_;
    RTS_INTPTR client_ = -1;
};

}  // namespace uatest

#endif
