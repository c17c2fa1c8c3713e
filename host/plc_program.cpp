// The simulated PLC program: one PLC task that starts the program (registers its callbacks
// with the component's IEC library functions), runs the simulation entries of the application
// and executes the console's calls of IEC library functions, so that they run on a PLC task.
#include "plc_program.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core_control.h"
#include "host.h"
#include "iec_app.h"
#include "iec_password.h"
#include "plc_registry.h"


using nlohmann::json;

namespace host {
namespace plc {

namespace {

// What the application description asks of the program ("plc" key).
struct Config {
    // Becomes true as soon as the description holds a "login" object. While false, StartProgram
    // registers no login callback and CheckLogin answers ERR_FAILED.
    bool login = false;
    struct User {
        std::string name;
        std::string hash;
    };
    std::vector<User> users;
    // Answer of CheckLogin when no user entry matches both name and password.
    RTS_I32 refuseResult = 7;
    // A flag of its own, because 0 is also a possible error code and cannot mean "not set".
    bool setLastError = false;
    RTS_I32 lastErrorCode = 0;
    bool setLastErrorString = false;
    std::string lastErrorText;
    bool instance = false;  // register the function block variant
    uint32_t loginDelayMs = 0;  // the check takes this long (a slow PLC function)
    uint32_t intervalMs = 10;
    uint32_t startDelayMs = 100;
};

// Guards g_cfg. StartProgram replaces the whole struct under it and readers take a copy through
// CurrentConfig.
std::mutex g_cfgLock;
Config g_cfg;
// Counts application changes. Loop compares it with the value it saw last, so several changes
// between two cycles lead to one restart.
std::atomic<uint32_t> g_changeSeq{0};
// Set at the end of StartProgram when there is an application, and cleared on a change and in
// PlcStop.
std::atomic<bool> g_registered{false};
std::atomic<bool> g_callsRefused{false};
std::atomic<unsigned> g_loginCalls{0};
// Lets the very first Loop start the program at once. A Loop entered after a stop finds it true
// and waits for the start delay.
std::atomic<bool> g_startedOnce{false};

void Log(uint32_t cls, const std::string& text) {
    host::LogHost(cls, "PLC: %s", text.c_str());
}

PF_IEC_FUNCTION FindIec(const char* name) {
    return reinterpret_cast<PF_IEC_FUNCTION>(host::CmFindApi(name, true));
}

// The read is bounded to 81 bytes, so a field without a terminator is not read past its end.
std::string Text81(const char* p) { return iec::Latin1ToUtf8(std::string(p, strnlen(p, 81))); }

// dst must have room for 81 bytes. The text is cut after the conversion to Latin-1, where a
// character is one byte, so the cut at 80 cannot split one. The zeroed block supplies the
// terminator.
void CopyText81(char* dst, const std::string& utf8) {
    std::string s = iec::Utf8ToLatin1(utf8);
    if (s.size() > 80) s.resize(80);
    std::memset(dst, 0, 81);
    std::memcpy(dst, s.data(), s.size());
}

// Returns a copy, so that CheckLogin can sleep and compare passwords without holding g_cfgLock.
Config CurrentConfig() {
    std::lock_guard<std::mutex> g(g_cfgLock);
    return g_cfg;
}

// ---- PLC functions the server calls

RTS_I32 CheckLogin(const LoginCredentials* c) {
    // Counted before any check, so refused calls and calls without credentials are included.
    ++g_loginCalls;
    Config cfg = CurrentConfig();
    // Both last-error settings are applied ahead of the checks below, so they take effect on every
    // call, including a login that succeeds.
    if (cfg.setLastError) {
        if (PF_IEC_FUNCTION f = FindIec("fc_setlasterror")) {
            fc_setlasterror_struct b{};
            b.code = cfg.lastErrorCode;
            f(&b);
        }
    }
    if (cfg.setLastErrorString) {
        if (PF_IEC_FUNCTION f = FindIec("fc_setlasterrorstring")) {
            fc_setlasterrorstring_struct b{};
            CopyText81(b.text, cfg.lastErrorText);
            f(&b);
        }
    }
    if (!c) return ERR_PARAMETER;
    if (!cfg.login) return ERR_FAILED;
    // Blocks the calling thread itself. No lock of this file is held meanwhile, so the PLC task
    // keeps running.
    if (cfg.loginDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(cfg.loginDelayMs));
    std::string name = Text81(c->name), password = Text81(c->password);
    // Names are compared in lower case. The search goes on after a wrong password, so a second
    // entry with the same name can still match with its own hash.
    for (const auto& u : cfg.users)
        if (iec::Lower(u.name) == iec::Lower(name) && PasswordMatches(password, u.hash)) return 0;
    return cfg.refuseResult;
}

void Login(void* block) {
    auto* p = static_cast<LoginCallParams*>(block);
    if (p) p->result = CheckLogin(p->pCredentials);
}

void LoginFb(void* block) {
    auto* p = static_cast<IecInstanceBlock<LoginCallParams>*>(block);
    if (!p) return;
    // The instance word must be the one that StartProgram registered through LoginInstance(). Any
    // other value is answered without looking at the credentials and without counting a login
    // call.
    if (!IsInstanceOf("LoginFb", p->instance)) {
        p->params.result = ERR_PARAMETER;
        return;
    }
    p->params.result = CheckLogin(p->params.pCredentials);
}

// Leaves its result word alone (shows what the caller does with an untouched block).
void Ignore(void*) {}

// Fails with a C++ exception (the runtime answers the call as failed).
void Throw(void*) { throw std::runtime_error("PLC function Throw"); }

// These objects enter the functions in the registry during static initialisation, so FindByName
// can resolve them before PlcStart runs. The last argument marks the function block form, which
// gets an instance of its own.
PLC_FUNCTION(kLogin, "Login", &Login, BlockKind::Login, false);
PLC_FUNCTION(kLoginFb, "LoginFb", &LoginFb, BlockKind::Login, true);
PLC_FUNCTION(kIgnore, "Ignore", &Ignore, BlockKind::Any, false);
PLC_FUNCTION(kThrow, "Throw", &Throw, BlockKind::Any, false);

// ---- Program start

bool ParseConfig(const json& desc, Config* cfg, std::string* error) {
    // A description without "plc" is valid and leaves the defaults of Config in place.
    if (!desc.is_object() || !desc.contains("plc")) return true;
    const json& plc = desc["plc"];
    if (!plc.is_object()) {
        *error = "\"plc\" must be an object";
        return false;
    }
    int64_t interval = 10, delay = 100;
    if (!iec::JsonInt(plc, "task_interval_ms", 1, 86400000, &interval, error) ||
        !iec::JsonInt(plc, "start_delay_ms", 0, 86400000, &delay, error)) {
        *error = "\"plc\": " + *error;
        return false;
    }
    cfg->intervalMs = static_cast<uint32_t>(interval);
    cfg->startDelayMs = static_cast<uint32_t>(delay);
    // The other program parts check their own keys here, before the login settings are read, so a
    // description without "login" still has its parts checked.
    if (!CheckParts(plc, error)) return false;
    if (!plc.contains("login")) return true;
    const json& login = plc["login"];
    if (!login.is_object()) {
        *error = "\"plc\".\"login\" must be an object";
        return false;
    }
    cfg->login = true;
    // An empty or absent list is accepted: login stays switched on and every attempt gets
    // refuseResult.
    for (const auto& u : login.value("users", json::array())) {
        if (!u.is_object() || !u.contains("name") || !u.contains("hash") || !u["name"].is_string() ||
            !u["hash"].is_string()) {
            *error = "a login user needs \"name\" and \"hash\"";
            return false;
        }
        cfg->users.push_back({u["name"].get<std::string>(), u["hash"].get<std::string>()});
    }
    int64_t refuse = 7, code = 0;
    if (!iec::JsonInt(login, "refuse_result", INT32_MIN, INT32_MAX, &refuse, error) ||
        !iec::JsonInt(login, "set_last_error", INT32_MIN, INT32_MAX, &code, error)) {
        *error = "\"plc\".\"login\": " + *error;
        return false;
    }
    cfg->refuseResult = static_cast<RTS_I32>(refuse);
    // The presence of the key decides, not the value, so a configured code of 0 is still passed on
    // to fc_setlasterror.
    if (login.contains("set_last_error")) {
        cfg->setLastError = true;
        cfg->lastErrorCode = static_cast<RTS_I32>(code);
    }
    if (login.contains("set_last_error_string") && login["set_last_error_string"].is_string()) {
        cfg->setLastErrorString = true;
        cfg->lastErrorText = login["set_last_error_string"].get<std::string>();
    }
    cfg->instance = login.value("instance", false);
    // Limits the delay to 0..600000 ms, so -5 becomes 0. For a value of the wrong type value()
    // throws, which is why both callers of ParseConfig catch exceptions.
    cfg->loginDelayMs = static_cast<uint32_t>(std::clamp<int64_t>(login.value("delay_ms", int64_t{0}), 0, 600000));
    return true;
}

// Hands the component one callback. instance is 0 for a plain function, or the instance word that
// the function block method will find at the start of its block.
void Register(int kind, PF_IEC_FUNCTION code, RTS_UINTPTR instance) {
    PF_IEC_FUNCTION f = FindIec("fc_registercallback");
    if (!f) {
        Log(LOG_WARNING, "fc_registercallback not available");
        return;
    }
    fc_registercallback_struct b{};
    b.kind = static_cast<RTS_I16>(kind);
    b.instance = instance;
    // The callback is passed as the address of a registry cell, not of a local variable, so the
    // address stays usable after this function returns. The next application change zeroes the
    // cell.
    b.pCodeCell = NewCodeCell(code);
    f(&b);
    Log(LOG_INFO, "callback " + std::to_string(kind) + " registered (" + std::to_string(b.result) + ")");
}

// Start of the program of the current application.
void StartProgram() {
    Config cfg;
    bool haveApp = false;
    json plc;
    {
        // Held only while the description is read. plc is a copy, so the registration and the
        // parts below run without this lock and do not depend on the application staying loaded.
        std::lock_guard<std::recursive_mutex> g(iec::Lock());
        if (iec::Application* a = iec::Current()) {
            haveApp = true;
            if (a->description().is_object() && a->description().contains("plc")) plc = a->description()["plc"];
            std::string error;
            try {
                if (!ParseConfig(a->description(), &cfg, &error)) Log(LOG_ERROR, error);
            } catch (const std::exception& e) {
                cfg = Config();
                Log(LOG_ERROR, std::string("invalid \"plc\" description: ") + e.what());
            }
        }
    }
    {
        // The configuration is published before the callback is registered, so a login that
        // arrives right after the registration already sees the new users.
        std::lock_guard<std::mutex> g(g_cfgLock);
        g_cfg = cfg;
    }
    if (haveApp && cfg.login) {
        if (cfg.instance)
            Register(CALLBACK_KIND_LOGIN, &LoginFb, LoginInstance());
        else
            Register(CALLBACK_KIND_LOGIN, &Login, 0);
    }
    if (haveApp && plc.is_object()) StartParts(plc);
    // Set last, so Registered() turns true only after the callback and the parts have been
    // started. It also becomes true for an application without a login.
    g_registered = haveApp;
}

// ---- Simulation

void Step(iec::Application* a, iec::Simulation& s) {
    // Changes one simulated variable in place. A value list takes precedence; otherwise the
    // increment is added, in floating point for REAL and LREAL and in 64-bit integers for the
    // rest. The caller holds the application lock, which keeps a and its data in place.
    const iec::Type* t = s.node->type->resolved();
    uint8_t* p = a->data(s.node);
    if (!s.values.empty()) {
        std::string error;  // checked at load
        iec::WriteJsonValue(s.node->type, p, s.values[s.next], &error);
        // Cycles through the list: with three values the index runs 0, 1, 2, 0.
        s.next = (s.next + 1) % s.values.size();
        return;
    }
    // Values are moved with memcpy, so p needs no particular alignment. REAL is calculated as
    // double and narrowed when stored.
    if (t->cls == TYPE3_REAL || t->cls == TYPE3_LREAL) {
        double v;
        if (t->cls == TYPE3_REAL) {
            float f;
            std::memcpy(&f, p, 4);
            v = f;
        } else {
            std::memcpy(&v, p, 8);
        }
        v += s.increment;
        // Leaving the range jumps to the opposite end and drops the excess: with 0..10, 9 plus 3
        // gives 0, and 1 minus 3 gives 10.
        if (s.hasRange && v > s.max) v = s.min;
        if (s.hasRange && v < s.min) v = s.max;
        if (t->cls == TYPE3_REAL) {
            float f = static_cast<float>(v);
            std::memcpy(p, &f, 4);
        } else {
            std::memcpy(p, &v, 8);
        }
        return;
    }
    // Copying t->size bytes into the start of a zeroed 64-bit word yields the value on a
    // little-endian machine. The size must be 1 to 8.
    uint64_t bits = 0;
    std::memcpy(&bits, p, t->size);
    const bool isSigned = iec::IsSignedType(t);
    // Sign extension: for one byte the shift is 56, so 0xFE moves to the top byte and comes back
    // as -2.
    const unsigned shift = 64 - 8 * t->size;
    int64_t v = isSigned ? static_cast<int64_t>(bits << shift) >> shift : static_cast<int64_t>(bits);
    // Added as unsigned, so an overflow wraps instead of being undefined. The increment is rounded
    // first: 0.4 becomes 0 and leaves an integer unchanged.
    v = static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(std::llround(s.increment)));
    if (s.hasRange && static_cast<double>(v) > s.max) v = std::llround(s.min);
    if (s.hasRange && static_cast<double>(v) < s.min) v = std::llround(s.max);
    bits = static_cast<uint64_t>(v);
    // Only the low bytes are stored, so an unsigned byte without a range goes from 255 to 0.
    std::memcpy(p, &bits, t->size);
}

// Keeps, for each simulation entry, the time its current period began. Loop owns one clock and
// uses the returned time to decide how long to sleep. A new application generation resets all the
// times.
class SimulationClock {
public:
    // Steps the entries that are due; returns when the next one is (kNever for none).
    uint64_t run(uint64_t nowMs) {
        // Held for the whole pass, so the application cannot be exchanged between the lookup and
        // the last step.
        std::lock_guard<std::recursive_mutex> g(iec::Lock());
        iec::Application* a = iec::Current();
        if (!a) return kNever;
        if (a->generation() != m_generation) {
            m_generation = a->generation();
            // All entries start counting from now, so the first step comes one full period after
            // the new generation is noticed.
            m_last.assign(a->simulations().size(), nowMs);
        }
        uint64_t next = kNever;
        for (size_t i = 0; i < a->simulations().size(); ++i) {
            iec::Simulation& s = a->simulations()[i];
            if (nowMs - m_last[i] >= s.periodMs) {
                // Moves on by whole periods, which keeps the rhythm, but steps only once however
                // many were missed. With last 1000, period 100 and now 1350, last becomes 1300 and
                // the next step is due at 1400. periodMs must not be 0.
                m_last[i] += (nowMs - m_last[i]) / s.periodMs * s.periodMs;
                Step(a, s);
            }
            next = std::min(next, m_last[i] + s.periodMs);
        }
        return next;
    }

    // The largest value, so that std::min prefers any real due time.
    static constexpr uint64_t kNever = ~uint64_t{0};

private:
    uint32_t m_generation = 0;
    std::vector<uint64_t> m_last;
};

// The steady clock is not moved by changes of the system time, so due times stay valid.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// ---- The PLC task and its job queue

struct Job {
    // done ends the caller's wait and ran tells whether the function was executed; PlcStop sets
    // done alone. Both flags are guarded by g_jobLock.
    std::function<void()> run;
    bool done = false;
    bool ran = false;
};

std::mutex g_jobLock;
// Shared by callers waiting for their job and by the fallback thread waiting for work. Hence
// notify_all, and a predicate on every wait.
std::condition_variable g_jobCv;
std::deque<std::shared_ptr<Job>> g_jobs;
std::atomic<bool> g_running{false};
std::atomic<bool> g_stop{false};
// The loop runs either on this runtime task or, if none could be created, on g_thread.
RTS_HANDLE g_hTask = RTS_INVALID_HANDLE;
std::thread g_thread;
bool g_woken = false;  // under g_jobLock: the task has work before its next due time
// An idle PLC task still looks around this often.
constexpr uint64_t kIdleWaitMs = 1000;
RTS_HANDLE g_hEvents[3] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
const RTS_UI32 kEvents[3] = {EVT_DownloadDone, EVT_OnlineChangeDone, EVT_DeleteDone};

// Ends the PLC task's wait: a job, an application change or the stop. Call without g_jobLock.
void Wake() {
    {
        // Setting the flag under the lock keeps a wake that arrives just before the fallback
        // thread starts to wait from being lost.
        std::lock_guard<std::mutex> g(g_jobLock);
        g_woken = true;
    }
    g_jobCv.notify_all();
    if (RTS_HANDLE_VALID(g_hTask)) TaskWake(g_hTask);
}

void RunJobs() {
    std::deque<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> g(g_jobLock);
        // Takes the whole queue at once, so jobs run without g_jobLock and others can queue
        // meanwhile. Those wait for the next call.
        jobs.swap(g_jobs);
    }
    for (auto& j : jobs) {
        j->run();
        std::lock_guard<std::mutex> g(g_jobLock);
        j->done = j->ran = true;
        g_jobCv.notify_all();
    }
}

// The cycle shared by the runtime task and the fallback thread, which differ only in how they
// learn of the stop and how they sleep. Each round handles an application change, starts the
// program if due, steps the simulation, runs jobs and sleeps.
void Loop(const std::function<bool()>& exitRequested, const std::function<void(uint32_t)>& sleep) {
    SimulationClock clock;
    uint32_t seen = g_changeSeq.load();
    bool pending = true;
    // A restart (after an application change) waits until the server has cleaned up.
    uint64_t due = g_startedOnce.exchange(true) ? NowMs() + CurrentConfig().startDelayMs : 0;
    while (!exitRequested()) {
        uint64_t now = NowMs();
        uint32_t seq = g_changeSeq.load();
        if (seq != seen) {
            seen = seq;
            pending = true;
            g_registered = false;
            // Each further change moves the start back: with a delay of 100 ms and changes seen at
            // 1000 and 1050, the program starts at 1150.
            due = now + CurrentConfig().startDelayMs;
        }
        if (pending && now >= due) {
            pending = false;
            StartProgram();
        }
        // Wait for work or for what is due next: a simulation step (not more often than the
        // task interval) or the program start.
        uint64_t next = clock.run(now);
        RunJobs();
        // A simulation period of 5 ms with an interval of 10 ms is thus served every 10 ms at
        // most. The program start below is not held back by the interval.
        if (next != SimulationClock::kNever) next = std::max<uint64_t>(next, now + CurrentConfig().intervalMs);
        if (pending) next = std::min(next, due);
        // The clock is read again because the start and the jobs take time. If next is 1010 and it
        // is already 1030, the sleep is 0; subtracting without the comparison would wrap to a huge
        // number.
        const uint64_t after = NowMs();
        sleep(static_cast<uint32_t>(next <= after ? 0 : std::min<uint64_t>(next - after, kIdleWaitMs)));
    }
    // Answers the jobs queued before the exit. PlcStop deals with those that come later.
    RunJobs();
}

void TaskBody(SYS_TASK_PARAM* p) {
    RTS_HANDLE h = p->hTask;
    SysTaskEnter(h);
    Loop([p] { return SysTaskExitRequested(p) || g_stop.load(); }, [h](uint32_t ms) { SysTaskWaitSleep(h, ms); });
    SysTaskLeave(h);
    SysTaskEnd(h, 0);
}

// Only counts the change and wakes the task; the restart itself happens in Loop, on the PLC task.
void EventDone(EventParam*) {
    ++g_changeSeq;
    Wake();
}

}  // namespace

// Parses into a temporary Config, so checking a description does not touch the running program.
bool CheckDescription(const json& desc, std::string* error) {
    Config cfg;
    try {
        return ParseConfig(desc, &cfg, error);
    } catch (const std::exception& e) {
        *error = std::string("invalid \"plc\" description: ") + e.what();
        return false;
    }
}

// Must not wait for the PLC task: the caller holds the application lock, which that task needs for
// its simulation and its start.
void ApplicationChanged(size_t firstNewCell) {
    g_registered = false;
    RetireCodeCellsBefore(firstNewCell);
    ++g_changeSeq;
    Wake();
}

RTS_UINTPTR LoginInstance() {
    const PlcFunction* f = FindByName("LoginFb");
    return f ? InstanceOf(*f) : 0;
}

PF_IEC_FUNCTION FindFunction(const std::string& name) {
    const PlcFunction* f = FindByName(name);
    return f ? f->code : nullptr;
}

bool IsPlcFunction(PF_IEC_FUNCTION f) { return FindByCode(f) != nullptr; }

void SetCallsRefused(bool refused) { g_callsRefused = refused; }
bool CallsRefused() { return g_callsRefused; }
unsigned LoginCalls() { return g_loginCalls; }
bool Registered() { return g_registered; }

// Runs fn on the PLC task and waits for it (bounded).
bool RunOnPlcTask(std::function<void()> fn, std::string* error) {
    if (!g_running) {
        *error = "the PLC program is not running";
        return false;
    }
    // Shared ownership keeps the job alive if the caller gives up waiting. fn may then still run
    // later, so it must not rely on the caller's local variables.
    auto job = std::make_shared<Job>();
    job->run = std::move(fn);
    std::unique_lock<std::mutex> g(g_jobLock);
    g_jobs.push_back(job);
    // Does the work of Wake() in place, because Wake() takes g_jobLock itself and would block
    // here.
    g_woken = true;
    g_jobCv.notify_all();
    if (RTS_HANDLE_VALID(g_hTask)) TaskWake(g_hTask);
    // Waiting releases the lock. fn must not call RunOnPlcTask itself, since the task would wait
    // for its own next round.
    if (!g_jobCv.wait_for(g, std::chrono::seconds(10), [&] { return job->done; })) {
        *error = "the PLC task did not answer";
        return false;
    }
    if (!job->ran) {
        *error = "the PLC program stopped";
        return false;
    }
    return true;
}

}  // namespace plc

void PlcStart() {
    using namespace plc;
    if (g_running) return;
    // Cleared before the loop is created; left over from an earlier PlcStop, it would end the new
    // loop at once.
    g_stop = false;
    {
        for (int i = 0; i < 3; ++i) {
            RTS_RESULT r = 0;
            g_hEvents[i] = EventOpen(kEvents[i], 0, &r);
            if (RTS_HANDLE_VALID(g_hEvents[i])) EventRegisterCallbackFunction(g_hEvents[i], &EventDone, 0);
        }
    }
    {
        RTS_RESULT r = 0;
        g_hTask = SysTaskCreate("PlcTask", &TaskBody, nullptr, 10, 10000, 0, nullptr, &r);
        if (RTS_HANDLE_VALID(g_hTask) && r == 0) {
            g_running = true;
            SysTaskResume(g_hTask);
            return;
        }
        g_hTask = RTS_INVALID_HANDLE;
    }
    // Without a runtime task the same loop runs on an ordinary thread.
    g_running = true;
    g_thread = std::thread([] {
        Loop([] { return g_stop.load(); },
             [](uint32_t ms) {
                 std::unique_lock<std::mutex> g(g_jobLock);
                 g_jobCv.wait_for(g, std::chrono::milliseconds(ms), [] { return g_woken || g_stop.load(); });
                 // Cleared after the wait, still under the lock. The jobs and changes behind the
                 // wake are picked up in the round that follows.
                 g_woken = false;
             });
    });
}

void PlcStop() {
    using namespace plc;
    if (!g_running) return;
    // Must precede Wake(), so that the woken loop sees the stop instead of going back to sleep.
    g_stop = true;
    Wake();
    if (RTS_HANDLE_VALID(g_hTask)) {
        // A cycle may be slow on a busy machine: wait for its end, within a bound.
        RTS_RESULT r = SysTaskExit(g_hTask, 1000);
        for (int i = 0; r != ERR_OK && i < 30; ++i) r = SysTaskExit(g_hTask, 1000);
        if (r != ERR_OK) Log(LOG_ERROR, "PLC task did not end");
        g_hTask = RTS_INVALID_HANDLE;
    }
    if (g_thread.joinable()) g_thread.join();
    g_running = false;
    g_registered = false;
    for (int i = 0; i < 3; ++i) {
        if (RTS_HANDLE_VALID(g_hEvents[i]))
            EventUnregisterCallbackFunction(g_hEvents[i], &EventDone);
        g_hEvents[i] = RTS_INVALID_HANDLE;
    }
    // Jobs that arrived too late are answered as not run.
    std::lock_guard<std::mutex> g(g_jobLock);
    // done without ran makes RunOnPlcTask report that the program stopped.
    for (auto& j : g_jobs) j->done = true;
    g_jobs.clear();
    g_jobCv.notify_all();
}

}  // namespace host
