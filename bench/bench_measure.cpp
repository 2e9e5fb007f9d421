// Runs a command several times and prints its wall time (minimum, median,
// maximum), its median processor time and its peak resident memory.
//
//   bench_measure [--runs N] [--warmup N] [--prepare SHELL-COMMAND]
//                 [--log FILE] [--exit-code N] -- COMMAND [ARG ...]
//
// Before every run, warm-ups included, the prepare command runs through
// /bin/sh (untimed) and must succeed: it puts the folders back into the
// state the measured command expects. The command's output is appended to
// the log (default: discarded). A run whose exit status is not the expected
// one (default 0) ends the measurement with "fail".
//
// Output, one line: "ok MIN MEDIAN MAX CPU PEAK_KIB" with seconds for the
// times, or "fail STATUS". The peak is the largest resident set of the
// command or any process it waited for (getrusage of the reaped child), the
// highest over the counted runs. This program stays small on purpose: a
// child's peak starts at its parent's size until it calls exec.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Run {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    long peakKib = 0;
    int status = 0;
};

double now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Runs argv with standard output and error appended to `log`; the exit code,
// or 128 + the signal that ended it.
Run runOnce(char* const* argv, const char* log) {
    Run run;
    const double start = now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("bench_measure: fork");
        std::exit(1);
    }
    if (pid == 0) {
        const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::close(out);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::execvp(argv[0], argv);
        std::fprintf(stderr, "bench_measure: cannot start %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("bench_measure: wait4");
            std::exit(1);
        }
    }
    run.wallSeconds = now() - start;
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.peakKib = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "Usage: bench_measure [--runs N] [--warmup N] [--prepare SHELL-COMMAND] [--log FILE] "
                 "[--exit-code N] -- COMMAND [ARG ...]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    int warmup = 1;
    int expectedExit = 0;
    const char* prepare = nullptr;
    const char* log = "/dev/null";
    int i = 1;
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (option == "--runs") {
            runs = std::atoi(value);
        } else if (option == "--warmup") {
            warmup = std::atoi(value);
        } else if (option == "--prepare") {
            prepare = value;
        } else if (option == "--log") {
            log = value;
        } else if (option == "--exit-code") {
            expectedExit = std::atoi(value);
        } else {
            usage();
        }
    }
    if (i >= argc || runs < 1 || warmup < 0) usage();
    char* const* command = argv + i;

    std::vector<double> walls;
    std::vector<double> cpus;
    long peakKib = 0;
    for (int n = 0; n < warmup + runs; ++n) {
        if (prepare != nullptr) {
            char* const shell[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(prepare),
                                   nullptr};
            const Run prepared = runOnce(shell, log);
            if (prepared.status != 0) {
                std::printf("fail prepare:%d\n", prepared.status);
                return 1;
            }
        }
        const Run run = runOnce(command, log);
        if (run.status != expectedExit) {
            std::printf("fail %d\n", run.status);
            return 1;
        }
        if (n < warmup) continue;
        walls.push_back(run.wallSeconds);
        cpus.push_back(run.cpuSeconds);
        peakKib = std::max(peakKib, run.peakKib);
    }
    std::printf("ok %.4f %.4f %.4f %.4f %ld\n", *std::min_element(walls.begin(), walls.end()), median(walls),
                *std::max_element(walls.begin(), walls.end()), median(cpus), peakKib);
    return 0;
}
