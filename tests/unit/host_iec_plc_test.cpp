// The simulated PLC program: its task, the simulation and the login check it registers.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host.h"
#include "iec_app.h"
#include "iec_password.h"
#include "plc_program.h"

namespace {

// Runs a small application with a counter, a ramp and a login check as the PLC task, and watches
// it from the test's thread. Start loads the application, starts the PLC and waits until its
// functions are registered, because the tests look them up by name. TearDown goes the other way,
// stopping the task before the variables it writes are unloaded. As the task runs on its own,
// changes are awaited by polling with a limit.
std::string App(bool instance) {
    return R"({"name": "PlcApp",
      "variables": [{"name": "Prg.n", "type": "UINT", "value": 65534},
                    {"name": "Prg.ramp", "type": "REAL", "value": 0}],
      "simulation": [{"name": "Prg.n", "increment": 1, "period_ms": 1},
                     {"name": "Prg.ramp", "increment": 0.5, "period_ms": 1, "min": 0, "max": 1}],
      "plc": {"task_interval_ms": 1, "start_delay_ms": 0,
              "login": {"users": [{"name": "Operator", "hash": ")" +
           host::PasswordHash("pw", 1000) + R"("}], "refuse_result": 7, "instance": )" +
           (instance ? "true" : "false") + "}}}";
}

// Polls until pred holds (bounded).
template <typename Pred>
bool Eventually(Pred pred) {
    // 2000 rounds of 2 ms wait at least four seconds before giving up; the last check after the
    // loop covers a change during the final sleep.
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

class PlcProgram : public ::testing::Test {
protected:
    void Start(bool instance) {
        std::string err;
        ASSERT_TRUE(host::iec::LoadApplicationText(App(instance), &err)) << err;
        host::PlcStart();
        ASSERT_TRUE(Eventually([] { return host::plc::Registered(); }));
    }
    void TearDown() override {
        host::PlcStop();
        host::IecUnloadApplication();
    }
};

TEST_F(PlcProgram, SimulationChangesValues) {
    Start(false);
    std::string err;
    // The counter wraps at its type's range, the ramp stays in [min, max].
    EXPECT_TRUE(Eventually([&] {
        // The counter starts at 65534, goes to 65535 and then wraps to 0, so a value below 65534
        // can only be seen after the wrap.
        std::string v;
        return host::IecReadJson("Prg.n", &v, &err) && std::stoul(v) < 65534;
    }));
    // With steps of 0.5 the ramp needs two periods from 0 to 1, so twenty samples also cover what
    // it does at its limit.
    for (int i = 0; i < 20; ++i) {
        std::string v;
        ASSERT_TRUE(host::IecReadJson("Prg.ramp", &v, &err));
        double d = std::stod(v);
        EXPECT_GE(d, 0.0);
        EXPECT_LE(d, 1.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(PlcProgram, LoginCheckOfBothVariants) {
    for (bool instance : {false, true}) {
        Start(instance);
        struct Case {
            const char* name;
            const char* password;
            RTS_I32 result;
        };
        // The user's name matches in any letter case, the password only exactly. A wrong password
        // and an unknown user both give the configured refuse_result, 7.
        const Case cases[] = {{"Operator", "pw", 0}, {"operator", "pw", 0}, {"Operator", "PW", 7}, {"x", "pw", 7}};
        for (const Case& c : cases) {
            LoginCredentials cred{};
            std::strcpy(cred.name, c.name);
            std::strcpy(cred.password, c.password);
            if (instance) {
                IecInstanceBlock<LoginCallParams> b{};
                b.params.pCredentials = &cred;
                // -1 is neither acceptance nor refusal, so a call that leaves the result alone is
                // noticed.
                b.params.result = -1;
                b.instance = host::plc::LoginInstance();
                PF_IEC_FUNCTION f = host::plc::FindFunction("LoginFb");
                ASSERT_EQ(SysCpuCallIecFuncWithParams(f, &b, sizeof(b)), 0);
                EXPECT_EQ(b.params.result, c.result) << c.name << "/" << c.password;
                // A wrong instance is not taken for the program's function block.
                b.instance = 0;
                // The call itself succeeds and the refusal is in the result. That field still
                // holds the previous answer, 0 after an accepted login, so the function has to
                // overwrite it.
                ASSERT_EQ(SysCpuCallIecFuncWithParams(f, &b, sizeof(b)), 0);
                EXPECT_NE(b.params.result, 0);
                continue;
            }
            LoginCallParams b{&cred, -1};
            ASSERT_EQ(SysCpuCallIecFuncWithParams(host::plc::FindFunction("Login"), &b, sizeof(b)), 0);
            EXPECT_EQ(b.result, c.result) << c.name << "/" << c.password;
        }
        // The next round loads another application, so the task must be stopped first. TearDown
        // stops it once more after the last round.
        host::PlcStop();
    }
}

TEST_F(PlcProgram, CallsOfIecFunctions) {
    Start(false);
    std::string out, err;
    EXPECT_FALSE(host::PlcCallIecFunction("no_such_function", "{}", &out, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(host::PlcCallIecFunction("fc_getstate", "[1]", &out, &err));
    // Once the PLC is stopped, a call is refused even with an object as its arguments.
    host::PlcStop();
    EXPECT_FALSE(host::PlcCallIecFunction("fc_getstate", "{}", &out, &err));
}

}  // namespace
