#pragma once

// The durable steps: every call through which the launcher makes a change on
// disk final (a rename, and every flush of a file, of a folder or of the whole
// file system) goes through these wrappers, and nowhere else. Each call is one
// step, counted as the process takes it; the order of the steps is what the
// launcher's crash safety rests on (a record is renamed into place only after
// what it describes is flushed, and so on).
//
// Tests stop a run at any one of these steps: armFault() makes the Nth step
// from then on fail (the call is not made; it reports EIO) or end the process
// with SIGKILL just before the call, as a machine going down would. Nothing in
// the launcher arms a fault and no environment or file is consulted, so a
// product run only counts. Ports to other systems put their calls behind the
// same wrappers, so the same tests reach them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::durable {

// The system calls, each one step. They return what the call returns and
// leave errno as it sets it. `what` names the entry for recordSteps() only.
int renameAt(int fromFolder, const char* fromName, int toFolder, const char* toName, std::string_view what);
// Swaps the two entries in one step; without such a call on this system
// (platform/system_calls.h) -1 with errno ENOTSUP, and no step is taken.
int exchangeAt(int fromFolder, const char* fromName, int toFolder, const char* toName, std::string_view what);
// Renames unless something stands at `toName` (EEXIST); ENOTSUP and no step
// where the system cannot do that in one call.
int renameNoReplaceAt(int fromFolder, const char* fromName, int toFolder, const char* toName, std::string_view what);
int flushFile(int fd, std::string_view what);        // fsync (F_FULLFSYNC on macOS)
int flushFileData(int fd, std::string_view what);    // fdatasync (fsync, F_FULLFSYNC)
int flushFolder(int fd, std::string_view what);      // fsync of an open folder (F_FULLFSYNC)
int flushFileSystem(int fd, std::string_view what);  // syncfs; see sys::flushFileSystem

// Test hooks. Not for the launcher itself.
enum class Fault { Fail, Kill };

// Counts steps from zero again and makes step `at` (1 for the next one) take
// `fault`; 0 disarms.
void armFault(std::uint64_t at, Fault fault);
// Steps taken since the process started or the last armFault().
std::uint64_t stepsTaken();
// While on, each step is also kept as "<kind> <what>" ("rename", "flush-file",
// "flush-data", "flush-folder", "flush-file-system"); turning it on clears
// what was kept.
void recordSteps(bool on);
std::vector<std::string> recordedSteps();

}  // namespace velmora::platform::durable
