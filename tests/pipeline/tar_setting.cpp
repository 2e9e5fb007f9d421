// The tar the pipeline's tests unpack with: /usr/bin/tar, or the one
// VELMORA_TEST_TAR names (ctest runs the archive tests a second time with
// bsdtar, the tar a Mac has).

#include <cstdlib>

#include "pipeline/archive/tar_tool.h"

namespace {

const bool chosen = [] {
    if (const char* tar = std::getenv("VELMORA_TEST_TAR"); tar != nullptr && *tar != '\0') {
        velmora::pipeline::useTarProgramForTests(tar);
    }
    return true;
}();

}  // namespace
