// Controls and queries of the runtime program's core for its console and its tests.
#ifndef HOST_CORE_CONTROL_H
#define HOST_CORE_CONTROL_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"
#include "rts.h"

namespace host {

// ---- Settings
// Clears the store; the settings file (if any) is no longer written.
void SettingsClear();
// Folder of the loaded settings file ("" without one).
std::string SettingsDir();
// Path of the loaded settings file ("" without one).
std::string SettingsFile();
// Sets a value in memory and in the file, as SettgSetStringValue does.
bool SettingsSet(const std::string& section, const std::string& key, const std::string& value);

// ---- Log
// The last n lines of the capture as printed (time of the entry, component id, class, text), oldest first.
std::vector<std::string> LogTail(size_t n);
// Empties the capture (tests).
void LogClearCapture();
// The calls with which created logs write their files (tests give others); nullptr: the system's.
struct LogFileCalls {
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*truncate)(int fd, off_t size);
};
void LogSetFileCalls(const LogFileCalls* calls);

// ---- Heap
struct MemTagStats {
    std::string tag;
    uint64_t blocks;
    uint64_t bytes;
};
std::vector<MemTagStats> MemStats();
// The n-th SysMemAllocData/SysMemReallocData call from now fails (1 = the next one); 0 disarms.
void MemFailNth(uint32_t n);
// Counts of detected double or foreign frees.
uint64_t MemBadFrees();

// ---- Pools
// Growth beyond the static blocks (default on; also [MemPool] Grow=0).
void MemPoolSetGrowth(bool allowed);
// MemPoolLock (block false) or MemPoolLockBlock (true) answers result without locking; 0 disarms.
void MemPoolFailLock(bool block, RTS_RESULT result);
// MemPoolLockBlock calls made while the caller held the block's pool lock: a runtime whose block
// unlock takes the pool lock deadlocks there when another task holds the block (logged once).
uint64_t MemPoolLockOrderFaults();

// ---- Tasks
struct TaskSummary {
    RTS_HANDLE hTask;
    std::string name;
    uint32_t status;
    bool foreign;  // a thread that was not created by SysTaskCreate
};
std::vector<TaskSummary> TaskList();
// The task calls its exception handler at its next SysTaskWaitSleep (or at once while it sleeps) or
// at the start or end of its next SysEventWait, and its thread ends with status TASK_STATUS_EXCEPTION.
// Non-zero for an unknown handle.
RTS_RESULT TaskInjectException(RTS_HANDLE hTask, uint32_t exceptionCode);
// On a task's own thread: raises the exception injected into it, if any (does not return then).
void TaskRaisePendingException();
// Ends the task's current SysTaskWaitSleep (or its next one) at once: it has work.
void TaskWake(RTS_HANDLE hTask);
// Handle of the first task with that name, RTS_INVALID_HANDLE when none.
RTS_HANDLE TaskFind(const std::string& name);

// ---- Time: SysTimeGetMs returns startMs now and counts on from there.
void TimeSetStartMs(uint32_t startMs);
// Moves the clock by ms (negative: back), modulo 2^32.
void TimeAdvanceMs(int64_t ms);

// ---- Utilities: SysUtilCreateUUID fails while set, whatever [SysUtil] FailUUID says.
void UtilFailUUID(bool fail);

// ---- Component manager
// Hides a name from CMGetAPI2 (as [ComponentManager] Hide.N does).
void CmHide(const std::string& name);
void CmUnhideAll();
// CMGetAPI2 calls so far, all names or one name.
uint64_t CmGetApiCalls();
uint64_t CmGetApiCalls(const std::string& name);
// Names of the components loaded and accepted, in load order.
std::vector<std::string> CmComponents();
// Hooks are called in sequence; hook 20 runs on the communication-cycle thread.
bool CmRunning();

// ---- Console
// Executes one console line; returns the reply line ("OK ..." or "ERR ...").
// Sets *quit when the line asks the runtime to stop.
std::string ConsoleExecute(const std::string& line, bool* quit);
// Reads stdin line by line until quit or stopRequested() returns true; EOF does not end it.
void ConsoleRun(bool (*stopRequested)());
// Makes ConsoleRun look at stopRequested() again; from any thread, also before ConsoleRun.
void ConsoleWake();

}  // namespace host

#endif
