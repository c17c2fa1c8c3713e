// Helpers of the runtime core's contract tests: a temporary settings file, log polling.
#ifndef HOST_CORE_TEST_UTIL_H
#define HOST_CORE_TEST_UTIL_H

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_control.h"
#include "host.h"

namespace coretest {

// A settings file in a fresh temporary folder, loaded into the runtime's settings.
class TempSettings {
public:
    explicit TempSettings(const std::string& text) {
        char tmpl[] = "/tmp/brisa-core-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/brisa.ini";
        std::ofstream(path_) << text;
        std::string err;
        host::SettingsLoad(path_, &err);
    }
    ~TempSettings() {
        host::SettingsClear();
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }
    std::string Read() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string dir_, path_;
};

inline std::vector<std::string> LogTexts() {
    std::vector<std::string> out;
    for (const host::LogEntry& e : host::LogSnapshot()) out.push_back(e.text);
    return out;
}

// Waits up to timeoutMs for a log text matching re.
inline bool WaitLog(const std::string& re, int timeoutMs = 5000) {
    std::regex r(re);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        for (const std::string& t : LogTexts())
            if (std::regex_search(t, r)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace coretest

#endif
