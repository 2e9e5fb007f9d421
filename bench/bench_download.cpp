// Downloads many small files and one large file from a loopback mirror,
// once through DownloadBatch and once through the curl command-line tool, and
// prints wall time, throughput and peak resident memory of each.
//
//   bench_download [--small-count N] [--small-kib N] [--large-mib N] [--repeat N]
//
// Every party is a process of its own: the mirror (this program started with
// "serve"), DownloadBatch (this program started with "fetch <list file>") and
// curl. Both downloaders are timed from their start to their exit, and their
// peak resident memory is the VmHWM of /proc/<pid>/status, read every
// millisecond while they run. (The rusage of a child is no good here: it
// counts the memory of the process that spawned it.)

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "net/download_batch.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

// Passed to every posix_spawn call below, so the mirror, the fetch child and curl all inherit this
// program's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The defaults give 200 small files of 16 KiB each and one 200 MiB file, each measured 3 times;
// parse only replaces a default with a positive value.
struct Options {
    int smallCount = 200;
    int smallKib = 16;
    int largeMib = 200;
    int repeat = 3;
};

// seconds is the wall time from spawn to reap. peakRssKib is the largest VmHWM sampled while the
// child ran, in KiB.
struct Measurement {
    double seconds = 0;
    long peakRssKib = 0;
};

// The mirror side: serve `folder` at "/mirror", print the port, and run until
// standard input closes (the parent exiting closes it too).
int serve(const fs::path& folder) {
    velmora::test::TestServer server;
    server.serveDirectory("/mirror", folder);
    // std::endl flushes the port line at once; startMirror reads the pipe until it sees the
    // newline and cannot go on without it.
    std::cout << server.port() << std::endl;
    char buffer[64];
    // read returns 0 at end of file and -1 on error, and either ends the loop; any bytes that do
    // arrive are discarded.
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

// Starts this program as the mirror; returns its pid, its port and the pipe
// whose closing stops it.
struct Mirror {
    pid_t pid = -1;
    int port = 0;
    // The write end of the child's stdin pipe. It is the only writer left once the child's copy is
    // closed, so closing it here gives the mirror end of file.
    int control = -1;
};

Mirror startMirror(const fs::path& folder) {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // The child must not hold its own copy of the write end, or its stdin would never reach end of
    // file and stopMirror would wait forever. Closing the read end of the port pipe keeps the port
    // pipe's ends in the parent only.
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    // The mirror is this same binary started with "serve", found through /proc/self/exe.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string folderText = folder.string();
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("serve"),
                               const_cast<char*>(folderText.c_str()), nullptr};
    Mirror mirror;
    if (posix_spawn(&mirror.pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("could not start the mirror");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    mirror.control = toChild[1];

    // Reading one byte at a time stops exactly at the newline, so nothing after the port line is
    // consumed.
    std::string line;
    char c;
    while (::read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fromChild[0]);
    // An empty or non-numeric line, for example when the child exits before printing, gives 0 from
    // atoi and is rejected just below.
    mirror.port = std::atoi(line.c_str());
    if (mirror.port <= 0) throw std::runtime_error("the mirror did not report a port");
    return mirror;
}

// Closing the control pipe makes serve's read loop end and the process exit; waitpid then reaps
// it.
void stopMirror(const Mirror& mirror) {
    ::close(mirror.control);
    int status = 0;
    ::waitpid(mirror.pid, &status, 0);
}

// Fills one 1 MiB block with (i * 131 + seed) % 251 and writes it until `bytes` is used up; the
// last write is shortened. A 16 KiB file is the first 16384 bytes of the block, and a 200 MiB file
// is the block written 200 times.
void writeSized(const fs::path& path, std::uint64_t bytes, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + seed) % 251);
    while (bytes > 0) {
        const auto n = std::min<std::uint64_t>(bytes, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        bytes -= n;
    }
    // A stream's failure state stays set, so this one check after the loop catches a failed open
    // or any failed write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

using FileList = std::vector<std::pair<std::string, fs::path>>;

// The downloading side: one DownloadBatch run over the "url<TAB>path" lines of `listFile`.
int fetch(const fs::path& listFile) {
    velmora::net::DownloadBatch batch;
    batch.label = "bench";
    std::ifstream in(listFile);
    std::string line;
    // Lines without a tab are skipped. An empty list file therefore runs an empty batch, which
    // gives the "empty queue" memory row.
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) batch.enqueue({.url = line.substr(0, tab), .destination = line.substr(tab + 1)});
    }
    if (batch.run()) return 0;
    // The non-zero exit code makes measureProcess in the parent throw.
    std::fprintf(stderr, "DownloadBatch failed: %s\n", batch.errorText.c_str());
    return 1;
}

long peakRssKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 tests for the prefix. atol skips the spaces after "VmHWM:" and
        // stops at " kB", so the value is in KiB. 0 is returned when the status file cannot be
        // read or has no such line.
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

Measurement measureProcess(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    // The char pointers point into `arguments`, which outlives the spawn because it is this
    // function's own copy.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    Measurement m;
    const auto start = Clock::now();
    pid_t pid = -1;
    // posix_spawnp searches PATH, so a bare "curl" is found; this program's own path is absolute.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("could not start " + arguments[0]);
    }
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child still runs. Each pass samples VmHWM and
    // sleeps 1 ms, so the exit is noticed at the next poll after it happens.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        m.peakRssKib = std::max(m.peakRssKib, peakRssKib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    // An exit by signal or with a non-zero code throws, and main's catch ends the whole benchmark.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(arguments[0] + " failed");
    m.seconds = elapsed.count();
    return m;
}

Measurement viaBatch(const FileList& files, const fs::path& listFile) {
    std::ofstream list(listFile, std::ios::trunc);
    // One "url<TAB>path" line per file, the format fetch splits. The file is closed before the
    // child starts so that all lines are on disk.
    for (const auto& [url, destination] : files) list << url << '\t' << destination.string() << '\n';
    list.close();
    return measureProcess({fs::read_symlink("/proc/self/exe").string(), "fetch", listFile.string()});
}

// One curl process for the whole list, so it may reuse its connection too.
Measurement viaCurl(const FileList& files, const fs::path&) {
    // --fail makes an HTTP error status a non-zero exit. Each --output applies to the URL that
    // follows it, so the pairs must stay in this order.
    std::vector<std::string> arguments = {"curl", "--silent", "--show-error", "--fail"};
    for (const auto& [url, destination] : files) {
        arguments.push_back("--output");
        arguments.push_back(destination.string());
        arguments.push_back(url);
    }
    return measureProcess(std::move(arguments));
}

// Every run must produce complete files; fs::file_size throws if one is missing. Removing each
// file means the next run writes to paths that do not exist yet.
void checkSizes(const FileList& files, std::uint64_t expected) {
    for (const auto& [url, destination] : files) {
        if (fs::file_size(destination) != expected) throw std::runtime_error("wrong size: " + destination.string());
        fs::remove(destination);
    }
}

void printRow(const std::string& what, const std::string& tool, std::uint64_t bytes, const Measurement& m) {
    // For 200 x 16 KiB: 3,276,800 bytes is 3.125 MiB, and a best time of 0.05 s prints 62.5 MiB/s.
    const double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("%-22s %-14s %10.3f s %10.1f MiB/s %10.1f MiB peak RSS\n", what.c_str(), tool.c_str(), m.seconds,
                mib / m.seconds, static_cast<double>(m.peakRssKib) / 1024.0);
}

Options parse(int argc, char** argv) {
    Options options;
    // Arguments are read as name/value pairs; a trailing name without a value is ignored. atoi
    // gives 0 for text that is not a number, which is then rejected.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (value <= 0) throw std::runtime_error("bad value for " + name);
        if (name == "--small-count") {
            options.smallCount = value;
        } else if (name == "--small-kib") {
            options.smallKib = value;
        } else if (name == "--large-mib") {
            options.largeMib = value;
        } else if (name == "--repeat") {
            options.repeat = value;
        } else {
            throw std::runtime_error("unknown option " + name);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) try {
    // The two child modes are recognised before option parsing, by exactly one word and one path.
    if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "fetch") return fetch(argv[2]);
    const Options options = parse(argc, argv);

    velmora::test::TempDir work;
    const fs::path mirrorFolder = work / "mirror";
    // The shifts are done in 64 bits: 16 KiB is 16384 bytes, and 200 MiB is 209,715,200 bytes.
    const std::uint64_t smallBytes = static_cast<std::uint64_t>(options.smallKib) << 10;
    const std::uint64_t largeBytes = static_cast<std::uint64_t>(options.largeMib) << 20;
    for (int i = 0; i < options.smallCount; ++i) {
        // Each small file uses its index as the seed, so no two small files have the same content.
        writeSized(mirrorFolder / "small" / (std::to_string(i) + ".bin"), smallBytes, static_cast<unsigned>(i));
    }
    writeSized(mirrorFolder / "large.bin", largeBytes, 7);

    const Mirror mirror = startMirror(mirrorFolder);
    const std::string base = "http://127.0.0.1:" + std::to_string(mirror.port) + "/mirror/";
    FileList small;
    for (int i = 0; i < options.smallCount; ++i) {
        const std::string name = std::to_string(i) + ".bin";
        small.emplace_back(base + "small/" + name, work / "out" / "small" / name);
    }
    const FileList large = {{base + "large.bin", work / "out" / "large.bin"}};
    // Both tools are given destinations in out/small and are not asked to create folders, so the
    // folder is created once here.
    fs::create_directories(work / "out" / "small");

    std::printf("loopback mirror, best time of %d runs, highest peak RSS\n", options.repeat);
    // A single run with no files. Only its peak RSS is printed, as a baseline for the rows below.
    std::printf("%-22s %-14s %41.1f MiB peak RSS\n", "empty queue", "DownloadBatch",
                static_cast<double>(viaBatch({}, work / "list.txt").peakRssKib) / 1024.0);
    // Keeps the fastest wall time and the highest peak RSS over the repeats. The 1e300 start makes
    // the first run's time win. checkSizes after each run turns a short download into an error.
    const auto best = [&](auto&& measure, const auto& files, std::uint64_t size) {
        Measurement result{1e300, 0};
        for (int i = 0; i < options.repeat; ++i) {
            const Measurement m = measure(files, work / "list.txt");
            checkSizes(files, size);
            result.seconds = std::min(result.seconds, m.seconds);
            result.peakRssKib = std::max(result.peakRssKib, m.peakRssKib);
        }
        return result;
    };
    const std::string smallName =
        std::to_string(options.smallCount) + " x " + std::to_string(options.smallKib) + " KiB";
    const std::string largeName = "1 x " + std::to_string(options.largeMib) + " MiB";
    // For example 16384 x 200 = 3,276,800 bytes in total, which is the figure the throughput is
    // based on.
    const std::uint64_t smallTotal = smallBytes * static_cast<std::uint64_t>(options.smallCount);
    printRow(smallName, "DownloadBatch", smallTotal, best(viaBatch, small, smallBytes));
    printRow(smallName, "curl", smallTotal, best(viaCurl, small, smallBytes));
    printRow(largeName, "DownloadBatch", largeBytes, best(viaBatch, large, largeBytes));
    printRow(largeName, "curl", largeBytes, best(viaCurl, large, largeBytes));
    // Reached only after all four rows have been printed.
    stopMirror(mirror);
    return 0;
} catch (const std::exception& e) {
    // Any exception from setup, spawning, a failed child or a size check ends here with exit code
    // 1.
    std::fprintf(stderr, "bench_download: %s\n", e.what());
    return 1;
}
