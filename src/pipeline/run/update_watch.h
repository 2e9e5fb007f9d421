#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "client/endpoints.h"
#include "net/text_fetch.h"

namespace velmora::pipeline {

// Whether a newer release is published than the one the game folder holds,
// for an idle front-end to say so before Play. It asks the first mirror of
// the layer and of the client for their version texts only (and, with a
// publisher key compiled in, their statements), never takes the game
// folder's lock and writes nothing. It keeps each text with its server's
// validators, so asking again for an unchanged one costs a 304.
class UpdateWatch {
public:
    UpdateWatch(std::filesystem::path gameFolder, client::Endpoints endpoints);

    // True when either version text differs from the installed one (with a
    // publisher key: and its statement verifies and is not older). False
    // when both are current, nothing is installed, or a server could not be
    // asked: the front-end then shows nothing new.
    bool updateAvailable();

private:
    // The text at `request`'s URL, through the texts known from before.
    std::optional<std::string> published(net::TransferSession& session, const net::TextRequest& request);

    std::filesystem::path gameFolder_;
    client::Endpoints endpoints_;
    std::map<std::string, net::KnownText> known_;
};

}  // namespace velmora::pipeline
