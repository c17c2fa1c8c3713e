// Control console: one command per line on stdin, one reply line on stdout ("OK ..." or "ERR ...").
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core_control.h"
#include "host.h"
#include "plc_registry.h"
#include "rts.h"

namespace {

// Turns each input line into one reply string, usually by way of a call on the runtime. ConsoleRun
// polls stdin and a wake pipe, cuts the bytes into lines and hands each non-blank one to
// ConsoleExecute. That splits off the first word and answers directly, passes the remainder to a
// Cmd function, or asks the plc registry. Errors travel back as ERR text instead of exceptions.
// ConsoleWake may run on another thread and touches nothing but the pipe.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // Text of blanks alone ends here; substr with npos as its start would throw.
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Splits off the first word; *rest gets the trimmed remainder.
std::string Word(const std::string& s, std::string* rest) {
    std::string t = Trim(s);
    // t has no outer blanks, so a blank found here has a word on both sides. " mem fail  3 "
    // returns "mem" and leaves "fail  3".
    size_t sp = t.find_first_of(" \t");
    if (sp == std::string::npos) {
        *rest = "";
        return t;
    }
    *rest = Trim(t.substr(sp + 1));
    return t.substr(0, sp);
}

// Base 0 takes decimal, 0x hex and leading-zero octal: "0x10" gives 16 and "010" gives 8. *out is
// written on success only.
bool ParseU32(const std::string& s, uint32_t* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the value, so the sign is tested separately. *end
    // catches trailing text such as "12x" and input without digits.
    if (errno || *end || s[0] == '-' || v > 0xFFFFFFFFull) return false;
    *out = (uint32_t)v;
    return true;
}

APPLICATION_INFO* App() { return host::IecApplicationInfo(); }

std::string AppFile() { return host::SettingsPath("Application", "File"); }

// Replaces the application: unload, then (unless deleting) load the description again.
std::string Reload(bool load) {
    host::IecUnloadApplication();
    std::string err;
    bool ok = true;
    // With no application file configured nothing is loaded, and that counts as success.
    if (load && !AppFile().empty()) ok = host::IecLoadApplication(AppFile(), &err);
    return ok ? "" : err;
}

std::string CmdEvent(const std::string& args) {
    std::string rest;
    std::string what = Word(args, &rest);
    if (what == "state") {
        uint32_t state;
        if (rest == "run") state = AS_RUN;
        else if (rest == "stop") state = AS_STOP;
        else if (!ParseU32(rest, &state)) return "ERR usage: event state <run|stop|number>";
        // The state is stored before the event goes out, so callbacks that look at the record see
        // the new one. Without an application the event still goes out, carrying a null pointer.
        APPLICATION_INFO* app = App();
        if (app) app->state = state;
        // A local is enough for the parameter: EventRaise returns after the last callback has run.
        EVTPARAM_AppStateChanged p{app};
        host::EventRaise(EVT_AppStateChanged, &p);
        return "OK";
    }
    if (what == "exception") {
        if (rest.empty()) {
            // The bare form passes no parameter block at all, whereas "noapp" below passes a block
            // whose application pointer is null. Callbacks can be tried with both.
            host::EventRaise(EVT_AppException, nullptr);
            return "OK";
        }
        std::string mode;
        std::string code = Word(rest, &mode);
        uint32_t c;
        if (!ParseU32(code, &c) || (!mode.empty() && mode != "noapp"))
            return "ERR usage: event exception [<code> [noapp]]";
        EVTPARAM_AppException p{mode == "noapp" ? nullptr : App(), c};
        host::EventRaise(EVT_AppException, &p);
        return "OK";
    }
    if (what == "download" || what == "onlinechange" || what == "delete") {
        uint32_t prepare = what == "download" ? EVT_PrepareDownload
                           : what == "delete" ? EVT_PrepareDelete
                                              : EVT_PrepareOnlineChange;
        uint32_t done = what == "download" ? EVT_DownloadDone : what == "delete" ? EVT_DeleteDone : EVT_OnlineChangeDone;
        // Prepare comes while the old application is still loaded, done after the reload. Done is
        // raised even if loading failed, so listeners get the pair; the failure shows in the reply
        // alone.
        host::EventRaise(prepare, nullptr);
        std::string err = Reload(what != "delete");
        host::EventRaise(done, nullptr);
        return err.empty() ? "OK" : "ERR " + err;
    }
    if (what == "raise") {
        uint32_t id;
        if (!ParseU32(rest, &id)) return "ERR usage: event raise <id>";
        host::EventRaise(id, nullptr);
        return "OK";
    }
    return "ERR usage: event state|exception|download|onlinechange|delete|raise ...";
}

std::string CmdMem(const std::string& args) {
    std::string rest;
    std::string what = Word(args, &rest);
    if (what.empty()) {
        // Starts as an explicit object so that an empty result prints {} and not null.
        nlohmann::json j = nlohmann::json::object();
        for (const host::MemTagStats& s : host::MemStats()) j[s.tag] = {{"blocks", s.blocks}, {"bytes", s.bytes}};
        return "OK " + j.dump();
    }
    uint32_t n;
    // A missing or malformed number falls through to the usage reply.
    if (what == "fail" && ParseU32(rest, &n)) {
        host::MemFailNth(n);
        return "OK";
    }
    return "ERR usage: mem [fail <n>]";
}

std::string CmdTask(const std::string& args) {
    std::string rest;
    std::string what = Word(args, &rest);
    if (what == "list") {
        nlohmann::json j = nlohmann::json::array();
        for (const host::TaskSummary& t : host::TaskList())
            if (!t.foreign) j.push_back({{"name", t.name}, {"handle", (long long)t.hTask}, {"status", t.status}});
        return "OK " + j.dump();
    }
    if (what == "exception") {
        std::string codeText;
        std::string name = Word(rest, &codeText);
        uint32_t code;
        if (name.empty() || !ParseU32(codeText, &code)) return "ERR usage: task exception <name> <code>";
        RTS_HANDLE h = host::TaskFind(name);
        if (h == RTS_INVALID_HANDLE) return "ERR no task " + name;
        // OK means the injection was accepted; the task raises the exception later, at one of its
        // waits.
        return host::TaskInjectException(h, code) == ERR_OK ? "OK" : "ERR task not running";
    }
    return "ERR usage: task list | task exception <name> <code>";
}

std::string CmdLog(const std::string& args) {
    uint32_t n = 20;
    if (!args.empty() && !ParseU32(args, &n)) return "ERR usage: log [n]";
    nlohmann::json j = host::LogTail(n);
    // Log text may hold bytes that are not valid UTF-8, on which dump would throw by default;
    // replace substitutes them. Indent -1 keeps the JSON on one line.
    return "OK " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace host {

// The words tested here come before the registry, so a registered command cannot take over "read"
// or "event". "help" and the unknown-command reply come after it.
std::string ConsoleExecute(const std::string& line, bool* quit) {
    std::string rest;
    std::string cmd = Word(line, &rest);
    if (cmd.empty()) return "ERR empty command";
    if (cmd == "quit") {
        if (quit) *quit = true;
        return "OK";
    }
    if (cmd == "read") {
        if (rest.empty()) return "ERR usage: read <path>";
        std::string json, err;
        return IecReadJson(rest, &json, &err) ? "OK " + json : "ERR " + err;
    }
    if (cmd == "write") {
        std::string json;
        std::string path = Word(rest, &json);
        if (path.empty() || json.empty()) return "ERR usage: write <path> <json>";
        std::string err;
        return IecWriteJson(path, json, &err) ? "OK" : "ERR " + err;
    }
    if (cmd == "call") {
        std::string json;
        std::string fn = Word(rest, &json);
        if (fn.empty()) return "ERR usage: call <iecfunction> <json block>";
        std::string result, err;
        // An omitted block is passed as an empty JSON object.
        return PlcCallIecFunction(fn, json.empty() ? "{}" : json, &result, &err) ? "OK " + result : "ERR " + err;
    }
    if (cmd == "event") return CmdEvent(rest);
    if (cmd == "log") return CmdLog(rest);
    if (cmd == "mem") return CmdMem(rest);
    if (cmd == "task") return CmdTask(rest);
    if (cmd == "iec") {
        std::string reply;
        // reply carries the result on success and the error text on failure. An empty result gives
        // a plain "OK" without a trailing blank.
        return IecControl(rest, &reply) ? "OK" + (reply.empty() ? "" : " " + reply) : "ERR " + reply;
    }
    std::string reply;
    if (plc::RunConsoleCommand(cmd, rest, &reply)) return reply;
    if (cmd == "help")
        return "OK read write call event log mem task iec plc ps time util net pool quit";
    return "ERR unknown command " + cmd;
}

namespace {

// The wake pipe, made once by its first user, whichever thread that is ({-1, -1} when it cannot be made).
struct WakePipe {
    int fd[2] = {-1, -1};
    WakePipe() {
        // Non-blocking matters at both ends: a full pipe must not hold up ConsoleWake, and the
        // drain loop in ConsoleRun ends when read finds nothing left.
        if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) fd[0] = fd[1] = -1;
    }
};

const WakePipe& Wake() {
    static const WakePipe made;
    return made;
}

}  // namespace

void ConsoleWake() {
    if (Wake().fd[1] < 0) return;
    const char c = 1;
    // The byte stays in the pipe until read, so a wake sent before ConsoleRun starts is not lost.
    // If the pipe is full the write fails harmlessly, as the bytes already there wake poll.
    ssize_t r = write(Wake().fd[1], &c, 1);
    (void)r;
}

void ConsoleRun(bool (*stopRequested)()) {
    const int wake = Wake().fd[0];
    std::string pending;
    bool eof = false;
    while (!stopRequested()) {
        // Waits for input or for ConsoleWake; after end of input only for the latter.
        struct pollfd p[2] = {{wake, POLLIN, 0}, {0, POLLIN, 0}};
        // Without a pipe, poll ignores the negative descriptor and the 100 ms timeout makes the
        // loop look at stopRequested regularly. With one, it sleeps until something happens.
        int n = poll(p, eof ? 1 : 2, wake < 0 ? 100 : -1);
        if (n <= 0) continue;
        // The wake pipe is served before stdin: it is drained, then stopRequested is asked again
        // before more input is read. Waiting input is reported by the next poll.
        if (p[0].revents) {
            char buf[64];
            while (read(wake, buf, sizeof buf) > 0) {
            }
            continue;
        }
        if (eof || !p[1].revents) continue;
        char buf[4096];
        ssize_t got = read(0, buf, sizeof buf);
        if (got <= 0) {
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // End of input or a lasting read error takes stdin out of the poll set; it would
            // otherwise report ready forever and spin the loop.
            eof = true;
            if (pending.empty()) continue;
            pending += '\n';  // the last line needs no line end
        } else {
            pending.append(buf, (size_t)got);
        }
        size_t nl;
        // Runs each complete line and keeps the unfinished tail for the next read: "mem\nlo"
        // executes "mem" and leaves "lo". stopRequested is not asked between these lines.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Blank lines get no reply, unlike an empty command given to ConsoleExecute directly.
            if (Trim(line).empty()) continue;
            bool quit = false;
            std::string reply = ConsoleExecute(line, &quit);
            // Line breaks inside a reply become blanks, so a client can count on one output line
            // per command.
            for (char& c : reply)
                if (c == '\n' || c == '\r') c = ' ';
            std::fprintf(stdout, "%s\n", reply.c_str());
            // Stdout is fully buffered when it is a pipe; without the flush a client would wait
            // for its reply.
            std::fflush(stdout);
            // Lines still in pending after a quit are dropped.
            if (quit) return;
        }
    }
}

}  // namespace host
