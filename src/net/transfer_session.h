#pragma once

#include <memory>
#include <string>

#include "net/transfer_control.h"

namespace velmora::net {

// The network side of one run: every transfer made through it (the version
// texts, the manifest, the batch) shares one pool of connections, the TLS
// sessions, the name cache and the parsed certificate store. A run makes one
// at its start, so each host costs one handshake per run and the store is
// read once. Used by one thread at a time; transfers through it run one
// call at a time (a batch runs its own transfers side by side).
class TransferSession {
public:
    // `caFile`: PEM file of trusted certificate authorities for every
    // transfer of the session; empty: the system's store.
    explicit TransferSession(std::string caFile = {});
    ~TransferSession();
    TransferSession(const TransferSession&) = delete;
    TransferSession& operator=(const TransferSession&) = delete;

    const std::string& caFile() const { return caFile_; }
    // False when libcurl could not make its handles (out of memory); every
    // transfer through the session then fails.
    bool ok() const;

    // The player's pause and speed limit for every transfer of the session
    // (the texts and the batches alike); null: neither.
    void setControl(std::shared_ptr<TransferControl> control) { control_ = std::move(control); }
    const std::shared_ptr<TransferControl>& control() const { return control_; }

    // The libcurl handles; defined in net/curl_easy.h for this folder only.
    struct Handles;
    Handles& handles() { return *handles_; }
    const Handles& handles() const { return *handles_; }

private:
    std::string caFile_;
    std::shared_ptr<TransferControl> control_;
    std::unique_ptr<Handles> handles_;
};

}  // namespace velmora::net
