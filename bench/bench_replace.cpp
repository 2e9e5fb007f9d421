// Installs files from a staging folder over existing ones the ways an
// archive update can, and prints what each order costs until everything is
// on stable storage:
//
//   rename over        rename each staged file over the old one, then syncfs
//   unlink, rename     remove the old file, rename the staged one to the free
//                      name, then syncfs
//   syncfs, rename     syncfs (the staged data goes to disk in one go), rename
//                      each over the old one, then syncfs
//   exchange           swap each staged file with the old one in one step
//                      (renameat2 RENAME_EXCHANGE), then syncfs; the old files
//                      are left in the staging folder
//
// "clean-up" is removing the staging folder with whatever is left in it.
//
// The staged files are written and read back (as the check of an unpacked
// archive does) just before each run; the old ones are on disk.
//
//   bench_replace [--folder PATH] [--files 600] [--kib 64] [--runs 5]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

void writeFile(const fs::path& path, const std::vector<char>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0) {
        die("write " + path.string());
    }
}

void readFile(const fs::path& path, std::vector<char>& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + path.string());
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

void syncFileSystem(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) die("syncfs");
    ::close(fd);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base = fs::current_path();
    int files = 600;
    int kib = 64;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--folder") {
            base = argv[i + 1];
        } else if (option == "--files") {
            files = std::atoi(argv[i + 1]);
        } else if (option == "--kib") {
            kib = std::atoi(argv[i + 1]);
        } else if (option == "--runs") {
            runs = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: bench_replace [--folder PATH] [--files N] [--kib N] [--runs N]\n");
            return 2;
        }
    }
    const fs::path root = base / ("bench_replace." + std::to_string(::getpid()));
    const fs::path installed = root / "client";
    const fs::path staged = root / "staging";
    std::vector<char> bytes(static_cast<std::size_t>(kib) * 1024);
    std::mt19937 random(1);

    auto prepare = [&] {
        fs::remove_all(root);
        fs::create_directories(installed);
        fs::create_directories(staged);
        for (char& c : bytes) c = static_cast<char>(random());
        for (int i = 0; i < files; ++i) writeFile(installed / std::to_string(i), bytes);
        syncFileSystem(root);
        for (char& c : bytes) c = static_cast<char>(random());
        for (int i = 0; i < files; ++i) writeFile(staged / std::to_string(i), bytes);
        std::vector<char> buffer(bytes.size());
        for (int i = 0; i < files; ++i) readFile(staged / std::to_string(i), buffer);
    };
    auto renameAll = [&] {
        for (int i = 0; i < files; ++i) {
            const std::string name = std::to_string(i);
            if (::rename((staged / name).c_str(), (installed / name).c_str()) != 0) die("rename");
        }
    };
    struct Order {
        const char* name;
        std::function<void()> install;
        std::vector<double> moves;
        std::vector<double> total;
        std::vector<double> cleanup;
    };
    std::vector<Order> orders;
    orders.push_back({"rename over", [&] { renameAll(); }, {}, {}, {}});
    orders.push_back({"unlink, rename",
                      [&] {
                          for (int i = 0; i < files; ++i) {
                              const std::string name = std::to_string(i);
                              if (::unlink((installed / name).c_str()) != 0) die("unlink");
                              if (::rename((staged / name).c_str(), (installed / name).c_str()) != 0) die("rename");
                          }
                      },
                      {},
                      {},
                      {}});
    orders.push_back({"exchange",
                      [&] {
                          for (int i = 0; i < files; ++i) {
                              const std::string name = std::to_string(i);
                              if (::renameat2(AT_FDCWD, (staged / name).c_str(), AT_FDCWD, (installed / name).c_str(),
                                              RENAME_EXCHANGE) != 0) {
                                  die("renameat2");
                              }
                          }
                      },
                      {},
                      {},
                      {}});
    orders.push_back({"syncfs, rename",
                      [&] {
                          syncFileSystem(root);
                          renameAll();
                      },
                      {},
                      {},
                      {}});

    for (int run = 0; run < runs; ++run) {
        for (Order& order : orders) {
            prepare();
            const auto start = Clock::now();
            order.install();
            order.moves.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            syncFileSystem(root);
            order.total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            const auto cleanup = Clock::now();
            fs::remove_all(staged);
            order.cleanup.push_back(std::chrono::duration<double, std::milli>(Clock::now() - cleanup).count());
        }
    }
    fs::remove_all(root);

    std::printf("%d files of %d KiB over existing ones in %s; medians of %d runs, milliseconds\n", files, kib,
                base.c_str(), runs);
    std::printf("%-16s %10s %18s %10s\n", "order", "install", "install + syncfs", "clean-up");
    for (const Order& order : orders) {
        std::printf("%-16s %10.1f %18.1f %10.1f\n", order.name, median(order.moves), median(order.total),
                    median(order.cleanup));
    }
    return 0;
}
