#include "pipeline/client/block_reuse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_ops.h"

namespace velmora::pipeline {

namespace {

// The old file's bytes around the rolling window: read in large pieces,
// what is still needed moved to the front when the window nears the end.
class Window {
public:
    Window(int file, std::size_t capacity) : file_(file), bytes_(capacity) {}

    // Makes [at, at + need) available where the file has it; false when it
    // ends before. `at` never goes back.
    platform::Result<bool> cover(std::uint64_t at, std::size_t need) {
        if (at + need <= start_ + filled_) return true;
        if (ended_) return false;
        const auto keep = static_cast<std::size_t>(start_ + filled_ - std::min(at, start_ + filled_));
        if (keep > 0) std::memmove(bytes_.data(), bytes_.data() + (filled_ - keep), keep);
        start_ = at;
        filled_ = keep;
        const ssize_t n = platform::readAt(file_, bytes_.data() + filled_, bytes_.size() - filled_, start_ + filled_);
        if (n < 0) return platform::makeErrnoError(errno, "Cannot read", "the installed file");
        filled_ += static_cast<std::size_t>(n);
        ended_ = filled_ < bytes_.size();
        return at + need <= start_ + filled_;
    }

    const unsigned char* at(std::uint64_t offset) const { return bytes_.data() + (offset - start_); }
    // Whether the byte at `offset` has been read (the file goes on to it).
    bool holds(std::uint64_t offset) const { return offset < start_ + filled_; }

private:
    int file_;
    std::vector<unsigned char> bytes_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
    bool ended_ = false;
};

// The blocks of each weak checksum, for lookups while rolling; a bitmap of
// the checksums' top bits answers most misses without a search.
class BlockTable {
public:
    BlockTable(const client::BlockIndex& index, std::size_t blocks) : seen_(kFilterBits / 64, 0), twinned_(blocks, 0) {
        entries_.reserve(blocks);
        for (std::size_t i = 0; i < blocks; ++i) {
            entries_.emplace_back(index.weak[i], static_cast<std::uint32_t>(i));
            const std::uint32_t bit = index.weak[i] >> kFilterShift;
            seen_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
        std::sort(entries_.begin(), entries_.end());
        for (std::size_t i = 1; i < entries_.size(); ++i) {
            const auto& [weak, block] = entries_[i];
            const auto& [previousWeak, previous] = entries_[i - 1];
            if (weak == previousWeak && index.strong[block] == index.strong[previous]) {
                twinned_[block] = 1;
                twinned_[previous] = 1;
            }
        }
    }

    // Whether another block has the same checksums (the same bytes, as a
    // rule): such a block is only ever taken through a lookup, which takes
    // all of them at once.
    bool twinned(std::size_t block) const { return twinned_[block] != 0; }

    bool mayHold(std::uint32_t weak) const {
        const std::uint32_t bit = weak >> kFilterShift;
        return (seen_[bit / 64] >> (bit % 64) & 1) != 0;
    }

    // The entries with this weak checksum.
    std::pair<const std::pair<std::uint32_t, std::uint32_t>*, const std::pair<std::uint32_t, std::uint32_t>*> find(
        std::uint32_t weak) const {
        const auto first = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(weak, std::uint32_t{0}));
        auto last = first;
        while (last != entries_.end() && last->first == weak) ++last;
        return {std::to_address(first), std::to_address(last)};
    }

private:
    static constexpr std::uint32_t kFilterShift = 9;  // a 1 MiB bitmap
    static constexpr std::size_t kFilterBits = std::size_t{1} << (32 - kFilterShift);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries_;
    std::vector<std::uint64_t> seen_;
    std::vector<char> twinned_;
};

// The blocks of the new file found in the old one, each given to the
// writer once, and what is missing in the end.
class BlockFinder {
public:
    BlockFinder(const client::BlockIndex& index, const BlockWriter& write)
        : index_(index),
          write_(write),
          size_(index.blockSize),
          found_(index.blockCount(), 0),
          // A last block shorter than the others is looked for on its own.
          shortLast_(index.blockCount() > 0 && index.blockLength(index.blockCount() - 1) < index.blockSize),
          whole_(shortLast_ ? index.blockCount() - 1 : index.blockCount()) {}

    // Rolls the weak checksum over the old file, byte by byte, taking every
    // whole block found.
    platform::Status rollOver(int oldFile) {
        if (whole_ == 0) return {};
        const BlockTable table(index_, whole_);
        Window window(oldFile, std::max<std::size_t>(std::size_t{4} << 20, std::size_t{2} * size_ + 1));
        const std::uint64_t outFactor = client::weakOutFactor(size_);
        std::uint64_t position = 0;
        std::uint64_t sum = 0;
        bool summed = false;
        // The block after the one just found: where the old file holds the
        // new one's blocks in the same order (most of it, as a rule), its
        // strong digest alone confirms it, and no weak sum is computed.
        std::size_t next = whole_;
        for (;;) {
            platform::Result<bool> covered = window.cover(position, std::size_t{size_} + 1);
            if (!covered.ok()) return covered.error();
            if (!covered.value()) {
                covered = window.cover(position, size_);  // the file's last window
                if (!covered.ok()) return covered.error();
                if (!covered.value()) break;
            }
            const unsigned char* bytes = window.at(position);
            if (!summed && next < whole_ && found_[next] == 0 && !table.twinned(next) &&
                index_.strongOf(bytes, size_) == index_.strong[next]) {
                if (platform::Status written = take(next, position, bytes); !written.ok()) return written;
                position += size_;
                ++next;
                continue;
            }
            if (!summed) {
                sum = client::weakSumOf(bytes, size_);
                summed = true;
            }
            platform::Result<bool> matched = takeAllWith(table, client::weakOf(sum), position, bytes, next);
            if (!matched.ok()) return matched.error();
            if (matched.value()) {
                position += size_;
                summed = false;
                continue;
            }
            if (!window.holds(position + size_)) break;  // no byte left to roll on
            sum = client::rollWeakSum(sum, bytes[0], bytes[size_], outFactor);
            ++position;
        }
        return {};
    }

    // The short last block: where it stood, or at the end of the old file.
    platform::Status findShortLast(int oldFile) {
        if (!shortLast_) return {};
        const std::size_t block = index_.blockCount() - 1;
        const std::uint32_t length = index_.blockLength(block);
        struct stat info {};
        if (::fstat(oldFile, &info) != 0) return platform::makeErrnoError(errno, "Cannot read", "the installed file");
        const auto oldLength = static_cast<std::uint64_t>(info.st_size);
        std::vector<unsigned char> bytes(length);
        for (const std::uint64_t at :
             {static_cast<std::uint64_t>(block) * size_, oldLength - std::min<std::uint64_t>(length, oldLength)}) {
            if (found_[block] != 0 || at + length > oldLength) continue;
            if (platform::readAt(oldFile, bytes.data(), length, at) != static_cast<ssize_t>(length)) continue;
            if (client::weakOf(client::weakSumOf(bytes.data(), length)) == index_.weak[block] &&
                index_.strongOf(bytes.data(), length) == index_.strong[block]) {
                if (platform::Status written = take(block, at, bytes.data()); !written.ok()) return written;
            }
        }
        return {};
    }

    // The new file's bytes not found, in file order, neighbours joined.
    BlockReuse result() {
        for (std::size_t block = 0; block < found_.size(); ++block) {
            if (found_[block] != 0) continue;
            const std::uint64_t first = static_cast<std::uint64_t>(block) * size_;
            const std::uint32_t length = index_.blockLength(block);
            if (!result_.missing.empty() && result_.missing.back().end() == first) {
                result_.missing.back().length += length;
            } else {
                result_.missing.push_back({first, length});
            }
        }
        return std::move(result_);
    }

private:
    // Block `block` of the new file, found at `from` in the old one.
    platform::Status take(std::size_t block, std::uint64_t from, const unsigned char* data) {
        if (found_[block] != 0) return {};
        found_[block] = 1;
        const std::uint32_t length = index_.blockLength(block);
        result_.reusedBytes += length;
        return write_(from, static_cast<std::uint64_t>(block) * size_, data, length);
    }

    // Takes every block whose checksums `bytes` (at `from` in the old file)
    // have (several, where the new file repeats them); whether there was
    // one. `next` becomes the block after the last one taken.
    platform::Result<bool> takeAllWith(const BlockTable& table, std::uint32_t weak, std::uint64_t from,
                                       const unsigned char* bytes, std::size_t& next) {
        if (!table.mayHold(weak)) return false;
        const auto [first, last] = table.find(weak);
        if (first == last) return false;
        const std::uint64_t strong = index_.strongOf(bytes, size_);
        bool matched = false;
        for (const auto* entry = first; entry != last; ++entry) {
            if (index_.strong[entry->second] != strong) continue;
            matched = true;
            next = entry->second + 1;
            if (platform::Status written = take(entry->second, from, bytes); !written.ok()) return written.error();
        }
        return matched;
    }

    const client::BlockIndex& index_;
    const BlockWriter& write_;
    const std::uint32_t size_;
    std::vector<char> found_;
    const bool shortLast_;
    const std::size_t whole_;
    BlockReuse result_;
};

}  // namespace

platform::Result<BlockReuse> reuseBlocks(int oldFile, const client::BlockIndex& index, const BlockWriter& write) {
    BlockFinder finder(index, write);
    if (platform::Status rolled = finder.rollOver(oldFile); !rolled.ok()) return rolled.error();
    if (platform::Status last = finder.findShortLast(oldFile); !last.ok()) return last.error();
    return finder.result();
}

}  // namespace velmora::pipeline
