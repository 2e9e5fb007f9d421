#pragma once

// The web servers publishers run (nginx, Apache 2.4, lighttpd, Caddy, from
// Debian's packages), each started by a test on 127.0.0.1 with a free port
// and a configuration written at test time, serving a folder as it is; and
// a TCP relay in front of one that counts the bytes it passes on and can
// stop passing them after a budget, to cut a download at a known point.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::e2e {

enum class WebServerKind { Nginx, Apache, Lighttpd, Caddy };

const char* webServerName(WebServerKind kind);
// The server's program, or empty when it is not installed.
std::string webServerProgram(WebServerKind kind);

class WebServer {
public:
    // Serves `documentRoot` over HTTPS (with the test authority's server
    // certificate, HTTP/2 offered) or plain HTTP; its configuration, logs
    // and runtime files go to `workFolder`. Throws, with the server's own
    // log, when it does not come up within 20 seconds.
    WebServer(WebServerKind kind, const std::filesystem::path& documentRoot, const std::filesystem::path& workFolder,
              bool https);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const;
    // The protocol curl negotiates with it for `path` ("2" or "1.1").
    std::string negotiatedHttpVersion(const std::string& path) const;
    // The response headers curl gets for `path`.
    std::string headersOf(const std::string& path) const;
    std::string log() const;

private:
    WebServerKind kind_;
    bool https_;
    std::filesystem::path work_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The caching proxies players meet in front of a publisher's server (a
// CDN's edge, a LAN party's cache): nginx with proxy_cache, Varnish and
// Squid as a reverse proxy, from Debian's packages.
enum class ProxyKind { Nginx, Varnish, Squid };

const char* proxyName(ProxyKind kind);
// The proxy's program, or empty when it is not installed.
std::string proxyProgram(ProxyKind kind);

class CachingProxy {
public:
    // How it caches: the version texts (any path ending in "version.txt",
    // either case) never; every other answer of 200 for `seconds`, keyed by
    // its whole URL. With `ignoresQueryAndNoCache` (nginx and Varnish only),
    // keyed by the path alone and deaf to "Cache-Control: no-cache": a cache
    // nothing gets past until its copy expires.
    // Without `cachesLists`, no text (any path ending in ".txt") is cached;
    // with `cachesLayerVersion`, the layer's version text is, as a list is.
    struct Rules {
        int seconds = 300;
        bool ignoresQueryAndNoCache = false;
        bool cachesLists = true;
        bool cachesLayerVersion = false;
    };

    // Relays plain HTTP on 127.0.0.1 to the origin at 127.0.0.1:`originPort`;
    // its configuration, logs and cache go to `workFolder`. Throws, with
    // the proxy's own log, when it does not come up within 20 seconds.
    CachingProxy(ProxyKind kind, int originPort, const std::filesystem::path& workFolder, Rules rules);
    ~CachingProxy();
    CachingProxy(const CachingProxy&) = delete;
    CachingProxy& operator=(const CachingProxy&) = delete;

    std::string baseUrl() const;
    std::string log() const;

private:
    std::filesystem::path work_;
    int port_ = 0;
    pid_t pid_ = -1;
};

class CuttingRelay {
public:
    // Accepts on 127.0.0.1 (port()) and relays each connection to
    // 127.0.0.1:`targetPort`.
    explicit CuttingRelay(int targetPort);
    ~CuttingRelay();

    int port() const { return port_; }
    // Bytes passed from the server to clients since the last reset().
    std::uint64_t passed() const { return passed_; }
    // Passes on at most `budget` bytes from servers after a reset() (0: no
    // limit); what comes beyond it is held back, so the client stalls.
    void reset(std::uint64_t budget = 0);

private:
    void acceptLoop();
    void relay(int client);

    int targetPort_;
    int listener_ = -1;
    int port_ = 0;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> passed_{0};
    std::atomic<std::uint64_t> budget_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> relays_;
};

}  // namespace velmora::e2e
