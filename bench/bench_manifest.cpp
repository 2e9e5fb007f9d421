// Parses and compares two file lists of 100 000 entries (the published one
// from memory, the installed one from disk), as an update that finds nothing
// changed does, and prints the time each step takes and the heap the lists
// hold: as the launcher does it (the installed list compared while it is
// read), with both lists parsed, and with two hash maps of strings, the
// shape the lists had before.
//
//   bench_manifest [--entries 100000] [--runs 9]

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/client_manifest.h"
#include "client/published_layout.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::client::ClientManifest;

// Milliseconds as a double, so short steps keep their fractions.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// uordblks counts bytes in allocated heap chunks and hblkhd counts bytes in mmapped blocks. The
// difference of two calls measures what a step left allocated.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The shape of a large published list: paths spread over 400 folders, not
// in byte order, a random content digest each.
std::string makeManifest(int entries) {
    // The fixed seed makes every run, and both sides of the comparison, use the same text.
    std::mt19937_64 random(4);
    std::string text;
    char line[160];
    for (int i = 0; i < entries; ++i) {
        const int n =
            std::snprintf(line, sizeof line,
                          "data\\pack%03d\\asset_%06d_%08x.dat\t0123456789abcdef0123456789abcdef\t%016llx%016llx\n",
                          i % 400, i, static_cast<unsigned>(random() & 0xffffffffU),
                          static_cast<unsigned long long>(random()), static_cast<unsigned long long>(random()));
        // Each line is about 105 bytes, so it always fits in `line` and n is its full length.
        text.append(line, static_cast<std::size_t>(n));
    }
    return text;
}

// The lists as two hash maps of stripped strings, compared by lookups.
using OldManifest = std::unordered_map<std::string, std::string>;

// Splits each line at its first two tabs and keeps field 0 as the key and field 2 as the value;
// the middle field is dropped. Lines with fewer than two tabs are skipped. try_emplace keeps the
// first entry for a repeated path. A last line without a newline is taken whole.
OldManifest parseOld(std::string_view text) {
    OldManifest manifest;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t first = line.find('\t');
        const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
        if (second == std::string_view::npos) continue;
        manifest.try_emplace(velmora::client::stripWhitespace(line.substr(0, first)),
                             velmora::client::stripWhitespace(line.substr(second + 1)));
    }
    return manifest;
}

// Each vector gets one sample per run. heap and changed are overwritten every run, so they hold
// the last run's values.
struct Times {
    std::vector<double> parse, read, compare, release, total;
    std::size_t heap = 0;
    std::size_t changed = 0;
};

// For an even count this takes the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print(const char* name, const Times& t) {
    std::printf("%-34s %8.1f %8.1f %8.1f %8.1f %8.1f %9.1f MiB  (%zu changed)\n", name, median(t.parse), median(t.read),
                median(t.compare), median(t.release), median(t.total), static_cast<double>(t.heap) / 1048576.0,
                t.changed);
}

}  // namespace

int main(int argc, char** argv) {
    int entries = 100000;
    int runs = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--entries") {
            entries = std::atoi(argv[i + 1]);
        } else if (option == "--runs") {
            runs = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: bench_manifest [--entries N] [--runs N]\n");
            return 2;
        }
    }

    // The installed list is written with the same text, so every way of comparing should report 0
    // changed.
    const std::string published = makeManifest(entries);
    const fs::path folder = fs::temp_directory_path() / ("bench_manifest." + std::to_string(::getpid()));
    fs::create_directories(folder / "download");
    // The temporary stream is flushed and closed at the end of this statement, before any run
    // reads the file.
    std::ofstream(folder / velmora::client::manifestFile(), std::ios::binary) << published;

    Times streamed;
    Times whole;
    Times before;
    for (int run = 0; run < runs; ++run) {
        {
            const std::size_t heapBefore = heapInUse();
            const auto start = Clock::now();
            // Allocated with new so that freeing it can be timed on its own as the release step.
            auto* remote = new ClientManifest(ClientManifest::parse(published));
            streamed.parse.push_back(msSince(start));
            // This path has no separate read step; reading the installed list is counted in its
            // compare time.
            streamed.read.push_back(0);
            // The installed list goes through a 1 MiB buffer and one byte
            // per published entry while it is compared.
            streamed.heap = heapInUse() - heapBefore + (std::size_t{1} << 20) + remote->size();
            auto t = Clock::now();
            streamed.changed = velmora::client::changedClientFiles(*remote, folder).size();
            streamed.compare.push_back(msSince(t));
            t = Clock::now();
            delete remote;
            streamed.release.push_back(msSince(t));
            streamed.total.push_back(msSince(start));
        }
        {
            const std::size_t heapBefore = heapInUse();
            const auto start = Clock::now();
            auto* remote = new ClientManifest(ClientManifest::parse(published));
            whole.parse.push_back(msSince(start));
            auto t = Clock::now();
            auto* local = new ClientManifest(velmora::client::readLocalClientManifest(folder));
            whole.read.push_back(msSince(t));
            // Sampled after both lists are parsed and before the comparison, so the heap covers
            // the two manifests.
            whole.heap = heapInUse() - heapBefore;
            t = Clock::now();
            whole.changed = velmora::client::changedClientFiles(*remote, *local).size();
            whole.compare.push_back(msSince(t));
            t = Clock::now();
            delete remote;
            delete local;
            whole.release.push_back(msSince(t));
            whole.total.push_back(msSince(start));
        }
        {
            const std::size_t heapBefore = heapInUse();
            const auto start = Clock::now();
            auto* remote = new OldManifest(parseOld(published));
            before.parse.push_back(msSince(start));
            auto t = Clock::now();
            std::ifstream file(folder / velmora::client::manifestFile(), std::ios::binary);
            // The raw file text, read whole, as this old shape does before parsing.
            const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            auto* local = new OldManifest(parseOld(text));
            before.read.push_back(msSince(t));
            // The text buffer only lives during parsing, so its capacity is subtracted and just
            // the two maps are counted.
            before.heap = heapInUse() - heapBefore - text.capacity();
            t = Clock::now();
            std::size_t changed = 0;
            // A remote entry counts as changed when the path is missing locally or its digest
            // differs. Entries found only in the local list are not counted.
            for (const auto& [path, digest] : *remote) {
                const auto installed = local->find(path);
                if (installed == local->end() || installed->second != digest) ++changed;
            }
            before.changed = changed;
            before.compare.push_back(msSince(t));
            t = Clock::now();
            delete remote;
            delete local;
            before.release.push_back(msSince(t));
            before.total.push_back(msSince(start));
        }
    }
    // The temporary folder is removed before any output, once all the runs are done.
    fs::remove_all(folder);

    std::printf("%d entries, %.1f MB of text; medians of %d runs, milliseconds\n", entries,
                static_cast<double>(published.size()) / 1e6, runs);
    // Column headers for the per-step medians. The free column is the release step.
    std::printf("%-34s %8s %8s %8s %8s %8s %13s\n", "", "parse", "read", "compare", "free", "total", "heap held");
    print("views, installed list streamed", streamed);
    print("views, both lists parsed", whole);
    print("two hash maps (before)", before);
    return 0;
}
