/*
 * Puts every rename and flush behind a counted step, so that tests can make one chosen step fail
 * or end the process. Each wrapper first calls injected(), which numbers the step, records it
 * under a lock while recording is on, and compares the number with the armed one; only then is the
 * system call made. armFault() zeroes the count as it arms, so its `at` counts from the next step.
 */
#include "platform/durable_steps.h"

#include "platform/system_calls.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

namespace velmora::platform::durable {

namespace {

// Steps taken so far; fetch_add gives each call, on any thread, its own number.
std::atomic<std::uint64_t> taken{0};
// 0: no fault armed, the only state a product run ever sees.
std::atomic<std::uint64_t> faultAt{0};
std::atomic<Fault> faultKind{Fault::Fail};
std::atomic<bool> recording{false};

std::mutex& recordMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<std::string>& records() {
    static std::vector<std::string> kept;
    return kept;
}

// Counts one step; true when the call must not be made (errno is set then).
bool injected(std::string_view kind, std::string_view what) {
    // Numbers start at 1, so after armFault(1, ...) the very next step matches.
    const std::uint64_t number = taken.fetch_add(1) + 1;
    if (recording.load()) {
        const std::lock_guard lock(recordMutex());
        records().push_back(std::string(kind) + " " + std::string(what));
    }
    const std::uint64_t at = faultAt.load();
    // Only the step whose number equals `at` is hit; the steps after it run normally.
    if (at == 0 || number != at) return false;
    if (faultKind.load() == Fault::Kill) {
        ::kill(::getpid(), SIGKILL);
        ::pause();  // not reached: SIGKILL cannot be caught
    }
    errno = EIO;
    return true;
}

}  // namespace

int renameAt(int fromFolder, const char* fromName, int toFolder, const char* toName, std::string_view what) {
    if (injected("rename", what)) return -1;
    return ::renameat(fromFolder, fromName, toFolder, toName);
}

int exchangeAt(int fromFolder, const char* fromName, int toFolder, const char* toName, std::string_view what) {
    // With no exchange call on this system the call goes straight through, uncounted and
    // unrecorded.
    if (!sys::canExchange()) return sys::exchangeAt(fromFolder, fromName, toFolder, toName);
    if (injected("rename", what)) return -1;
    return sys::exchangeAt(fromFolder, fromName, toFolder, toName);
}

int renameNoReplaceAt(int fromFolder, const char* fromName, int toFolder, const char* toName, std::string_view what) {
    if (!sys::canExchange()) return sys::renameNoReplaceAt(fromFolder, fromName, toFolder, toName);
    if (injected("rename", what)) return -1;
    return sys::renameNoReplaceAt(fromFolder, fromName, toFolder, toName);
}

int flushFile(int fd, std::string_view what) {
    if (injected("flush-file", what)) return -1;
    return sys::flushFile(fd);
}

int flushFileData(int fd, std::string_view what) {
    if (injected("flush-data", what)) return -1;
    return sys::flushFileData(fd);
}

int flushFolder(int fd, std::string_view what) {
    if (injected("flush-folder", what)) return -1;
    // Same system call as flushFile; only the recorded kind tells the two apart.
    return sys::flushFile(fd);
}

int flushFileSystem(int fd, std::string_view what) {
    if (injected("flush-file-system", what)) return -1;
    return sys::flushFileSystem(fd);
}

void armFault(std::uint64_t at, Fault fault) {
    faultKind.store(fault);
    taken.store(0);
    faultAt.store(at);
}

std::uint64_t stepsTaken() { return taken.load(); }

void recordSteps(bool on) {
    const std::lock_guard lock(recordMutex());
    // Both turning recording on and turning it off drop what was kept.
    records().clear();
    recording.store(on);
}

std::vector<std::string> recordedSteps() {
    const std::lock_guard lock(recordMutex());
    // A copy made under the lock, so later steps cannot change what the caller reads.
    return records();
}

}  // namespace velmora::platform::durable
