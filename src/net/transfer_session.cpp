#include "net/transfer_session.h"

#include <algorithm>
#include <mutex>

#include "net/curl_easy.h"
#include "net/kept_partial.h"

namespace velmora::net {

namespace detail {

void initCurlOnce() {
    // Never torn down: the process's exit ends it, and no other thread can be
    // using libcurl while a cleanup runs.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void noteMultiplexing(TransferSession& session, CURL* easy) {
    long version = 0;
    char* url = nullptr;
    if (!session.ok() || curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        version < CURL_HTTP_VERSION_2_0 || curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK ||
        url == nullptr) {
        return;
    }
    session.handles().multiplexing.insert(mirrorOf(url));
}

std::vector<CURLcode> performAll(TransferSession& session, std::span<CURL* const> easies) {
    std::vector<CURLcode> results(easies.size(), CURLE_FAILED_INIT);
    if (!session.ok()) {
        std::fill(results.begin(), results.end(), CURLE_OUT_OF_MEMORY);
        return results;
    }
    CURLM* multi = session.handles().multi.get();
    std::vector<bool> added(easies.size(), false);
    std::size_t running = 0;
    for (std::size_t i = 0; i < easies.size(); ++i) {
        if (easies[i] == nullptr) continue;
        if (curl_multi_add_handle(multi, easies[i]) != CURLM_OK) continue;
        added[i] = true;
        ++running;
    }
    while (running > 0) {
        int active = 0;
        if (curl_multi_perform(multi, &active) != CURLM_OK) break;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            for (std::size_t i = 0; i < easies.size(); ++i) {
                if (added[i] && easies[i] == message->easy_handle) {
                    results[i] = message->data.result;
                    if (results[i] == CURLE_OK) noteMultiplexing(session, easies[i]);
                    curl_multi_remove_handle(multi, easies[i]);
                    added[i] = false;
                    --running;
                }
            }
        }
        if (running == 0 || active == 0) break;
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (std::size_t i = 0; i < easies.size(); ++i) {
        if (added[i]) curl_multi_remove_handle(multi, easies[i]);
    }
    return results;
}

void useSession(CURL* easy, TransferSession& session) {
    curl_easy_setopt(easy, CURLOPT_SHARE, session.handles().share.get());
    verifyPeer(easy, session.caFile());
    restrictToHttp(easy);
}

}  // namespace detail

TransferSession::TransferSession(std::string caFile)
    : caFile_(std::move(caFile)), handles_(std::make_unique<Handles>()) {
    detail::initCurlOnce();
    handles_->multi.reset(curl_multi_init());
    handles_->share.reset(curl_share_init());
    if (!ok()) return;
    // TLS sessions and names carry over to the pool's further connections.
    curl_share_setopt(handles_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handles_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // Room for a full pool of connections to each of a few hosts.
    curl_multi_setopt(handles_->multi.get(), CURLMOPT_MAXCONNECTS, 64L);
    curl_multi_setopt(handles_->multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
}

TransferSession::~TransferSession() = default;

bool TransferSession::ok() const { return handles_->multi && handles_->share; }

}  // namespace velmora::net
