#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace velmora::test {

// A fresh folder under the system's temporary folder, removed with everything
// below it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// Small helpers for fixtures: write a file (creating its parents), read one back.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFile(const std::filesystem::path& path);
// Every entry below `folder` by its relative path: its mode and inode, and a
// file's content. Equal snapshots: nothing below the folder changed.
std::map<std::string, std::string> treeSnapshot(const std::filesystem::path& folder);

}  // namespace velmora::test
