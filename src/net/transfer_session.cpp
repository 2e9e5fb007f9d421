#include "net/transfer_session.h"

#include <sys/socket.h>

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

namespace {

// The limit's allowance may build up to this share of a second's bytes: a
// transfer that was held takes at most that much at once.
constexpr double kBurstSeconds = 0.125;

// Tops the allowance up for the time since the last top-up.
void topUp(TransferSession::Handles::Pace& pace, std::uint64_t limit) {
    const auto now = std::chrono::steady_clock::now();
    if (limit != pace.limit) {
        // A new limit starts with its burst.
        pace.limit = limit;
        pace.allowance = static_cast<double>(limit) * kBurstSeconds;
        pace.toppedUp = now;
        return;
    }
    if (limit == 0) return;
    const double seconds = std::chrono::duration<double>(now - pace.toppedUp).count();
    pace.toppedUp = now;
    const auto rate = static_cast<double>(limit);
    pace.allowance = std::min(rate * kBurstSeconds, pace.allowance + seconds * rate);
}

std::uint64_t limitOf(const TransferSession& session) { return session.control() ? session.control()->limit() : 0; }

// Under a speed limit a connection's receive buffer is kept to a sixteenth
// of a second's bytes (the kernel keeps twice that): the kernel's own sizing
// would let the server send megabytes ahead of what the limit lets in, in
// bursts far above it. The scheduler keeps to two connections a server then,
// which still fill the limit over a path of a tenth of a second.
int limitReceiveBuffer(void* target, curl_socket_t socket, curlsocktype purpose) {
    const std::uint64_t limit = limitOf(*static_cast<const TransferSession*>(target));
    if (purpose != CURLSOCKTYPE_IPCXN || limit == 0) return CURL_SOCKOPT_OK;
    constexpr std::uint64_t kSmallest = std::uint64_t{32} * 1024;
    constexpr std::uint64_t kLargest = std::uint64_t{4} << 20;
    const auto bytes = static_cast<int>(std::clamp(limit / 16, kSmallest, kLargest));
    // Best effort: a socket that keeps its own size still works.
    (void)setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return CURL_SOCKOPT_OK;
}

}  // namespace

bool pausedNow(const TransferSession& session) { return session.control() && session.control()->paused(); }

bool admit(TransferSession& session, CURL* easy, std::size_t bytes) {
    if (!session.control() || !session.ok()) return true;
    auto& pace = session.handles().pace;
    const std::uint64_t limit = limitOf(session);
    topUp(pace, limit);
    if (!pausedNow(session) && (limit == 0 || pace.allowance > 0)) {
        // A chunk larger than what is left is taken whole, and paid back
        // by holding the next ones longer.
        if (limit != 0) pace.allowance -= static_cast<double>(bytes);
        return true;
    }
    if (std::find(pace.held.begin(), pace.held.end(), easy) == pace.held.end()) pace.held.push_back(easy);
    if (!pausedNow(session)) pace.heldByLimit = pace.toppedUp;
    return false;
}

std::chrono::milliseconds releaseHeld(TransferSession& session, std::chrono::milliseconds longest) {
    if (!session.ok() || !session.control()) return longest;
    auto& pace = session.handles().pace;
    const std::uint64_t limit = limitOf(session);
    topUp(pace, limit);
    // Each of those held now gets one turn; one held again goes to the back.
    for (std::size_t turns = pace.held.size(); turns > 0 && !pace.held.empty(); --turns) {
        if (pausedNow(session) || (limit != 0 && pace.allowance <= 0)) break;
        CURL* easy = pace.held.front();
        pace.held.pop_front();
        curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    if (pace.held.empty() || pausedNow(session) || limit == 0 || pace.allowance > 0) return longest;
    // The time until the allowance is above 0 again, at least a millisecond.
    const double wait = -pace.allowance / static_cast<double>(limit);
    const auto ms = static_cast<long long>(wait * 1000.0) + 1;
    return std::min(longest, std::chrono::milliseconds(ms));
}

std::chrono::steady_clock::time_point lastHeldByLimit(const TransferSession& session) {
    return session.ok() ? session.handles().pace.heldByLimit : std::chrono::steady_clock::time_point{};
}

bool isHeld(const TransferSession& session, CURL* easy) {
    if (!session.ok()) return false;
    const auto& held = session.handles().pace.held;
    return std::find(held.begin(), held.end(), easy) != held.end();
}

void removeFromMulti(TransferSession& session, CURL* easy) {
    if (!session.ok()) return;
    auto& held = session.handles().pace.held;
    held.erase(std::remove(held.begin(), held.end(), easy), held.end());
    curl_multi_remove_handle(session.handles().multi.get(), easy);
}

void useSession(CURL* easy, TransferSession& session) {
    curl_easy_setopt(easy, CURLOPT_SHARE, session.handles().share.get());
    if (session.control()) {
        const curl_sockopt_callback sockopt = &limitReceiveBuffer;
        curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, sockopt);
        curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &session);
    }
    if (limitOf(session) != 0) {
        // Under a limit each transfer has a connection of its own: a held
        // HTTP/1.1 transfer stops reading its socket, and TCP's flow control
        // over the small receive buffer then holds the server back. HTTP/2's
        // stream windows would let the server send on into libcurl's buffers
        // while a stream is held, and the bytes would come in bursts.
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    verifyPeer(easy, session.caFile());
    restrictToHttp(easy);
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
