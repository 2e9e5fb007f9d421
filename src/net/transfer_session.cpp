#include "net/transfer_session.h"

#include <mutex>

#include "net/curl_easy.h"

namespace velmora::net {

namespace detail {

void initCurlOnce() {
    // Never torn down: the process's exit ends it, and no other thread can be
    // using libcurl while a cleanup runs.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

CURLcode perform(TransferSession& session, CURL* easy) {
    TransferSession::Handles& handles = session.handles();
    if (!session.ok()) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(handles.multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
        int running = 0;
        if (curl_multi_perform(handles.multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(handles.multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        curl_multi_poll(handles.multi.get(), nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(handles.multi.get(), easy);
    return result;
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
