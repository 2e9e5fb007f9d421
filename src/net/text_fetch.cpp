#include "net/text_fetch.h"

#include "net/curl_easy.h"
#include "net/download_batch.h"

namespace velmora::net {

namespace {

constexpr const char* kUpdaterUserAgent = "r4k#updater";
constexpr long kFetchConnectSeconds = 5;
constexpr long kFetchTotalSeconds = 10;

std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* text) {
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string fetchUrlText(const std::string& base, const std::string& path, const std::string& caFile) {
    TransferSession session(caFile);
    return fetchUrlText(session, base, path);
}

std::string fetchUrlText(TransferSession& session, const std::string& base, const std::string& path) {
    std::string text;
    const detail::CurlEasy handle(curl_easy_init());
    if (!handle) return text;
    CURL* curl = handle.get();

    const std::string url = base + "/" + path;
    const curl_write_callback onData = &appendToString;
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUpdaterUserAgent);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kFetchConnectSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kFetchTotalSeconds);
    detail::useSession(curl, session);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
    // The outcome is not looked at: whatever body arrived (an error page
    // included) is the answer, and an empty one means nothing came.
    detail::perform(session, curl);
    return text;
}

std::optional<std::string> readUrl(const std::string& url, const std::string& caFile) {
    TransferSession session(caFile);
    return readUrl(session, url);
}

std::optional<std::string> readUrl(TransferSession& session, const std::string& url) {
    const detail::CurlEasy handle(curl_easy_init());
    if (!handle) return std::nullopt;
    CURL* curl = handle.get();

    std::string body;
    const curl_write_callback onData = &appendToString;
    curl_easy_setopt(curl, CURLOPT_USERAGENT, detail::kLauncherUserAgent);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    detail::applyLimits(curl, TransferLimits{});
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    detail::useSession(curl, session);
    if (detail::perform(session, curl) != CURLE_OK) return std::nullopt;
    return body;
}

}  // namespace velmora::net
