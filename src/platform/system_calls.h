#pragma once

// The system calls that differ between the systems the launcher is built
// for, each behind one function. Exactly one branch is compiled in, chosen by
// the CMake option VELMORA_PLATFORM:
//
//   linux   src/platform/system/linux.cpp: renameat2, syncfs, fdatasync,
//           sync_file_range, pipe2, close-on-exec and no-signal flags of
//           sockets, getrandom, FICLONE and FICLONERANGE.
//   macos   src/platform/system/macos.cpp: renameatx_np, F_FULLFSYNC,
//           POSIX_SPAWN_CLOEXEC_DEFAULT, SO_NOSIGPIPE, getentropy,
//           fclonefileat.
//   posix   src/platform/system/posix.cpp: only what POSIX (plus glibc's
//           posix_spawn_file_actions_addclosefrom_np) offers, so that what
//           the macOS build does without the Linux calls runs on Linux too.
//
// The durable steps (renames and flushes) are reached through
// platform/durable_steps.h, which counts them; nothing else calls the
// renames and flushes here.

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace velmora::platform::sys {

// The branch compiled in: "linux", "macos" or "posix".
const char* branchName();

// --- Renames and flushes (through durable_steps.h only) ----------------------

// Swaps the two entries in one step. Where the branch has no such call it
// returns -1 with errno ENOTSUP without doing anything.
bool canExchange();
int exchangeAt(int fromFolder, const char* fromName, int toFolder, const char* toName);
// Renames, failing with EEXIST when something stands at `toName`; -1 with
// ENOTSUP where the branch cannot do that in one step.
int renameNoReplaceAt(int fromFolder, const char* fromName, int toFolder, const char* toName);

// A file's data (and what is needed to read it back) to stable storage.
int flushFileData(int fd);
// A file's data and metadata, or an open folder's entries, to stable storage.
int flushFile(int fd);
// True when flushFileSystem() alone brings every change of the file system
// to stable storage (syncfs). Otherwise the caller flushes each file and
// folder it changed first, and flushFileSystem() only ends that with what
// the system has (one F_FULLFSYNC on macOS, an fsync of `fd` elsewhere).
bool flushesWholeFileSystem();
int flushFileSystem(int fd);

// Asks the system to start writing a file's changed data to storage now,
// without waiting for it: a later flush then has less left to wait for.
// Guarantees nothing; where the branch has no such call it does nothing.
void startWriteback(int fd);

// --- Shared blocks ------------------------------------------------------------

// Creates `name` in the open folder `folder` as a clone of the open regular
// file `from` (a file that shares all of its blocks, copy-on-write, where
// the file system can: XFS and Btrfs with FICLONE, APFS with fclonefileat)
// and returns it open for reading and writing, with mode 0644. Fails with
// -1 and errno, nothing left at `name` but what stood there (EEXIST):
// EOPNOTSUPP / ENOTSUP where the file system or the branch cannot share
// blocks, EXDEV across file systems, EINVAL, ETXTBSY and others.
int cloneFileAt(int from, int folder, const char* name);
// Makes `length` bytes of the open file `to` at `toOffset` share the blocks
// of `from` at `fromOffset`. Both offsets must be multiples of the file
// system's block size, and `length` too unless the range ends at `from`'s
// end. 0, or -1 with errno and `to` unchanged (EINVAL for a range that is
// not aligned; ENOTSUP where the branch clones whole files only).
int cloneRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::uint64_t length);

// --- Descriptors --------------------------------------------------------------

// pipe() and socketpair(AF_UNIX, SOCK_STREAM) with both ends close-on-exec.
// Where that cannot be asked for in the same call, it is set right after:
// children get only the descriptors the launcher hands them anyway
// (keepOnlyDescriptors), so the moment between does not leak one. A socket
// pair never raises SIGPIPE for sendNoSignal().
int makePipe(int ends[2]);
int makeSocketPair(int ends[2]);
// send() that fails with EPIPE instead of raising SIGPIPE when the other end
// is gone.
ssize_t sendNoSignal(int fd, const void* data, std::size_t size);

// Fills `size` bytes with random bytes from the kernel; false when it cannot.
bool randomBytes(void* data, std::size_t size);

// --- Children -----------------------------------------------------------------

// The child starts in `folder`: 0 or an errno value.
int spawnInFolder(posix_spawn_file_actions_t* actions, const char* folder);
// The child gets only the descriptors of `inherited` (as the file actions
// before this call leave them): of 0, 1 and 2 those named, and above them
// those named, which must follow on from 3 without a gap. None other of the
// caller's reaches it, close-on-exec or not. Call after every other file
// action.
void keepOnlyDescriptors(posix_spawn_file_actions_t* actions, short& flags, std::initializer_list<int> inherited);

// The full path of the program file this process runs; empty where the
// branch cannot tell.
std::string thisProgramPath();

}  // namespace velmora::platform::sys
