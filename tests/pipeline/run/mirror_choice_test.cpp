#include "pipeline/run/mirror_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace velmora::pipeline {
namespace {

platform::Error failure(const std::string& why) {
    return platform::Error{std::make_error_code(std::errc::io_error), why};
}

// The files of a release come from the mirrors that did not publish another
// version text, in the publisher's order: one that failed to answer may be
// back, one that answered otherwise serves another release.
TEST(MirrorChoice, OtherMirrorsAreThoseNotKnownToServeAnotherRelease) {
    const std::vector<MirrorVersion> answers = {
        {"https://a", failure("Couldn't connect to server")},
        {"https://b", std::string("v1")},
        {"https://c", std::string("v2")},
        {"https://d", std::string("v2")},
        {"https://e", failure("No answer within 1 s of another mirror's")},
    };
    EXPECT_EQ(otherMirrors(answers, 2), (std::vector<std::size_t>{0, 3, 4}));
    EXPECT_EQ(otherMirrors(answers, 1), (std::vector<std::size_t>{0, 4}));
}

// One mirror's reason stays as it always was; several are one line each,
// in order, each naming its mirror where the reason does not already.
TEST(MirrorChoice, DetailNamesEachMirrorOnALineOfItsOwn) {
    EXPECT_EQ(mirrorsDetail(std::vector<std::string>{"https://a"}, std::vector<std::string>{"Couldn't connect"}),
              "Couldn't connect");
    EXPECT_EQ(mirrorsDetail(std::vector<std::string>{"https://a", "https://b", "https://c"},
                            std::vector<std::string>{"Couldn't connect", "error: 503 (https://b/v.txt)", "two\nlines"}),
              "Couldn't connect (https://a)\nerror: 503 (https://b/v.txt)\ntwo lines (https://c)");
}

}  // namespace
}  // namespace velmora::pipeline
