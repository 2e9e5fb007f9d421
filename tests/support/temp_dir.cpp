/*
 * Creates a uniquely named scratch folder under the system temporary folder and deletes its whole
 * tree when the object is destroyed. Alongside it are helpers that write and read whole files as
 * raw bytes, and one that snapshots a tree as a map from relative path to mode, inode and file
 * content, so two snapshots compare equal only when nothing below the folder changed.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace velmora::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    // mkdtemp replaces the trailing six X characters in the buffer itself, so after success
    // `pattern` holds the name of the folder it created.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; a tree that cannot be removed is
    // left behind silently.
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> treeSnapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> entries;
    for (const std::filesystem::directory_entry& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat info {};
        // lstat describes a symbolic link itself rather than its target; a failing call only marks
        // the test failed, and the entry is still recorded with a zeroed mode and inode.
        EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
        std::string& shown = entries[std::filesystem::relative(entry.path(), folder).string()];
        shown = std::to_string(info.st_mode) + " " + std::to_string(info.st_ino);
        // Only regular files add their bytes, so a directory or link shows just its mode and
        // inode.
        if (S_ISREG(info.st_mode)) shown += " " + readFile(entry.path());
    }
    return entries;
}

}  // namespace velmora::test
