/*
 * Launches the OPC UA test server as a child process, runs the component manager with the
 * component under test and gives tests a view of its log. StartRuntime writes a settings file,
 * starts the manager and fills g_kua with the looked-up functions; Component starts it on first
 * use, and g_started tells whether the manager has to be stopped. TestServer talks to its child
 * over two pipes, one line per command or answer, and waits for answers in the order the server
 * writes them. Log checks take a mark first and then look only at entries with a higher sequence
 * number.
 */
#include "ua_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace uatest {

const char* const kUser = "korvel";
const char* const kPassword = "s3cr3t-pw";

namespace {

// Filled by BindAll after a successful start and reset to null pointers by StopRuntime or a failed
// start. Component hands out a reference to it, so a reference kept over a restart sees the new
// pointers.
KUA g_kua;
bool g_started = false;

// The directory is made once per process and reused; the file is truncated on each call, so lines
// from an earlier start do not linger. The extra lines follow the component's own and belong to
// the same section unless they open another.
std::string WriteSettings(const std::string& extra) {
    static std::string dir;
    if (dir.empty()) {
        // mkdtemp replaces the X's in place, so it needs a writable array and not a literal.
        char tmpl[] = "/tmp/ua_tests.XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir = d ? d : "/tmp";
    }
    std::string path = dir + "/brisa.ini";
    std::ofstream f(path, std::ios::trunc);
    f << "[ComponentManager]\n"
      << "Component.1=CmpKorvelOPCUAClient\n"
      << "Component.1.Path=" << UA_COMPONENT << "\n"
      << extra;
    return path;
}

// T is deduced from the field, so the cast gives the pointer the signature declared in kUA.h. A
// name that is not registered leaves the field null.
template <typename T>
void Bind(T* fn, const char* name) {
    *fn = reinterpret_cast<T>(host::CmFindApi(name, false));
}

void BindAll() {
    Bind(&g_kua.Connect, "kUA_Connect");
    Bind(&g_kua.Disconnect, "kUA_Disconnect");
    Bind(&g_kua.GetValue, "kUA_GetValue");
    Bind(&g_kua.ClearValue, "kUA_ClearValue");
    Bind(&g_kua.GetValueAndTypeFromHandle, "kUA_GetValueAndTypeFromHandle");
    Bind(&g_kua.SetValue, "kUA_SetValue");
    Bind(&g_kua.CreateSubscription, "kUA_CreateSubscription");
    Bind(&g_kua.RegValue, "kUA_RegValue");
    Bind(&g_kua.RegValueChange, "kUA_RegValueChange");
    Bind(&g_kua.UnregValue, "kUA_UnregValue");
    Bind(&g_kua.Client_run_iterate, "kUA_Client_run_iterate");
    Bind(&g_kua.Browse, "kUA_Browse");
    Bind(&g_kua.Log, "kUA_Log");
}

// Reads back the port the kernel picked when bind was given port 0; *port is left alone on
// failure.
bool ReadPort(int fd, int* port) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    *port = ntohs(a.sin_port);
    return true;
}

// Stops the component manager (hook 12, unload) once all tests ran.
class RuntimeEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (g_started) host::CmStop();
        g_started = false;
    }
};
// Registered during static initialization, before the tests run. GoogleTest owns the object and
// deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// A socket bound to a kernel-chosen loopback port, or -1.
int BoundSocket(int* port) {
    // Close-on-exec keeps a forked test server from inheriting the socket, which would hold the
    // port bound beyond this process.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || !ReadPort(fd, port)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Closing the socket gives the port back, so the caller should bind it soon. 0 means that no
// socket could be bound.
int FreePort() {
    int port = 0;
    int fd = BoundSocket(&port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

int ClosedPort() {
    int port = 0;
    if (BoundSocket(&port) < 0) return 0;  // kept bound until the process ends
    return port;
}

// A running manager is stopped first, so the new settings take effect. CmStart is not tried when
// the settings fail to load, and error then holds the text of the step that failed.
bool StartRuntime(const std::string& extraSettings) {
    if (g_started) {
        host::CmStop();
        g_started = false;
    }
    std::string error;
    if (!host::SettingsLoad(WriteSettings(extraSettings), &error) || !host::CmStart(&error)) {
        fprintf(stderr, "runtime start failed: %s\n", error.c_str());
        g_kua = KUA();
        return false;
    }
    g_started = true;
    BindAll();
    return true;
}

void StopRuntime() {
    if (g_started) host::CmStop();
    g_started = false;
    g_kua = KUA();
}

// A failed start leaves g_started false: the caller gets null pointers and the next call tries
// again.
const KUA& Component() {
    if (!g_started) StartRuntime("");
    return g_kua;
}

void* FindApi(const char* name) {
    Component();
    return host::CmFindApi(name, false);
}

// ---- Test server

TestServer::TestServer() = default;

TestServer::~TestServer() { Stop(true); }

// Forks the server with its input and output on pipes and returns once it printed READY. A fixed
// port gets one attempt, port 0 up to five.
bool TestServer::Start(int wanted) {
    // With port 0 the server takes one from the kernel and prints it.
    for (int attempt = 0; attempt < (wanted ? 1 : 5); ++attempt) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0) return false;
        if (pipe(fromChild) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return false;
        }
        pid_t pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            std::string port = std::to_string(wanted);
#ifdef UA_TEST_EMULATOR
            // Built for another target: the server runs under the same emulator as the tests.
            std::vector<std::string> words;
            std::istringstream emulator(UA_TEST_EMULATOR);
            for (std::string w; emulator >> w;) words.push_back(w);
            std::vector<char*> argv;
            // The pointers are taken only after words is complete, since a growing vector moves
            // its strings. words and port must live until execvp.
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(const_cast<char*>(UA_TEST_SERVER));
            argv.push_back(port.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
#else
            execl(UA_TEST_SERVER, UA_TEST_SERVER, port.c_str(), (char*)nullptr);
#endif
            // Reached only when exec failed. _exit skips the exit handlers and stdio buffers
            // copied from the parent, which sees the output end and gives up waiting.
            _exit(127);
        }
        // The parent must drop its copy of the child's output end, or a read would never report
        // the end of the output.
        close(toChild[0]);
        close(fromChild[1]);
        pid_ = pid;
        in_ = toChild[1];
        out_ = fromChild[0];
        buffer_.clear();
        std::string port = std::to_string(wanted);
        // With port 0, "PORT 40123" puts "40123" into port; with a fixed port the string already
        // holds the number and only READY is awaited.
        if ((wanted != 0 || WaitLine("PORT ", 20000, &port)) && WaitLine("READY", 20000)) {
            port_ = atoi(port.c_str());
            return true;
        }
        Stop(true);
    }
    return false;
}

// Stop keeps port_, which makes this possible. Call Stop first, since Start overwrites the process
// id and the pipe descriptors.
bool TestServer::Restart() { return port_ != 0 && Start(port_); }

void TestServer::Freeze(bool frozen) {
    // The check matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) kill(pid_, frozen ? SIGSTOP : SIGCONT);
}

std::string TestServer::Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

// Appends what the server writes next to buffer_, waiting until end: the bytes read, 0 once it
// closed its output, -1 when nothing came in time or the read failed.
ssize_t TestServer::ReadOut(std::chrono::steady_clock::time_point end) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                   .count();
    // Less than a millisecond left rounds down to 0 and counts as time-out; a negative value would
    // make poll wait without limit.
    if (left <= 0) return -1;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return -1;
    char buf[256];
    ssize_t n = read(out_, buf, sizeof(buf));
    if (n > 0) buffer_.append(buf, (size_t)n);
    return n;
}

// Takes lines off buffer_ and drops those that do not match, so waits must follow the order of the
// server's output. An unfinished line stays for the next read.
bool TestServer::WaitLine(const std::string& line, int timeoutMs, std::string* rest) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl;
        // Buffered lines come first: one read may bring "PORT 40123" and "READY" together, and the
        // second must serve the next call.
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            std::string got = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (got == line) return true;
            if (rest && got.compare(0, line.size(), line) == 0) {
                *rest = got.substr(line.size());
                return true;
            }
        }
        if (ReadOut(end) <= 0) return false;
    }
}

bool TestServer::WaitEnd(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    ssize_t n;
    while ((n = ReadOut(end)) > 0) {
    }
    return n == 0;
}

bool TestServer::Send(const std::string& line) {
    std::string text = line + "\n";
    return pid_ > 0 && write(in_, text.data(), text.size()) == (ssize_t)text.size();
}

bool TestServer::CloseSessions() { return Send("close-sessions") && WaitLine("CLOSED", 10000); }

bool TestServer::Command(const std::string& line) { return Send(line) && WaitLine("OK " + line, 10000); }

// For "sessions" it expects "SESSIONS 2" and then "OK sessions". Taking the OK line too leaves
// nothing of this answer for the next command.
int TestServer::Count(const std::string& command, const std::string& answer) {
    std::string count;
    if (!Send(command) || !WaitLine(answer + " ", 10000, &count) || !WaitLine("OK " + command, 10000)) return -1;
    return atoi(count.c_str());
}

int TestServer::Sessions() { return Count("sessions", "SESSIONS"); }

int TestServer::Answers(const std::string& service) { return Count("answers " + service, "ANSWERS"); }

void TestServer::Stop(bool hard) {
    if (pid_ <= 0) return;
    if (hard) {
        kill(pid_, SIGKILL);
    } else {
        const char cmd[] = "stop\n";
        if (write(in_, cmd, sizeof(cmd) - 1) < 0) kill(pid_, SIGKILL);
    }
    // Its end shows as the end of its output (within 5 s, else it is killed); then it is reaped.
    if (!WaitEnd(5000)) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(in_);
    close(out_);
    // Marks the process as gone, so a second Stop or the destructor does nothing.
    pid_ = -1;
    in_ = out_ = -1;
}

// ---- Log

LogMark MarkLog() {
    // Relies on the snapshot being in rising order of seq. With an empty log the mark stays 0.
    LogMark m;
    for (const auto& e : host::LogSnapshot()) m.seq = e.seq;
    return m;
}

std::vector<host::LogEntry> ComponentLog(const LogMark& since) {
    std::vector<host::LogEntry> out;
    for (const auto& e : host::LogSnapshot())
        if (e.seq > since.seq && e.cmpId == kCmpId) out.push_back(e);
    return out;
}

bool HasLine(const LogMark& since, uint32_t classId, const std::string& text) {
    for (const auto& e : ComponentLog(since))
        if (e.classId == classId && e.text == text) return true;
    return false;
}

std::vector<host::LogEntry> WholeLog() { return host::LogSnapshot(); }

// done() is asked before the first pump and once more after a failed one, whose callbacks may have
// fulfilled it. The time is checked between pumps, so the last one may run over.
bool PumpUntil(RTS_INTPTR client, const std::function<bool()>& done, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (Component().Client_run_iterate(client, 20) != 0) return done();
    }
    return true;
}

}  // namespace uatest
