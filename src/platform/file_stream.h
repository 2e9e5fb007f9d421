#pragma once

#include <cstdio>
#include <memory>

namespace velmora::platform {

// Closes a C stream. A caller that must know whether the close succeeded
// (buffered bytes are written then) calls std::fclose on release() itself.
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Owns a C stream and closes it on every way out.
using FileStream = std::unique_ptr<std::FILE, FileClose>;

}  // namespace velmora::platform
