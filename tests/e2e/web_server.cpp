#include "web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::e2e {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port that was free a moment ago (the server binds it next).
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s >= 0) ::close(s);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    ::close(s);
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const sockaddr_in address = loopback(port);
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    ::pclose(pipe);
    return output;
}

// Stops the server started as `pid` and every process of its group.
void stopServer(pid_t pid) {
    ::kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid, nullptr, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Workers that outlived their master.
    ::kill(-pid, SIGKILL);
}

// Starts `argv` in a process group of its own (so that stopping it also
// stops its workers), its output in `output`, and waits until it listens on
// `port`; throws with `log()` when it exits or does not listen within 20 s.
pid_t spawnServer(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& environment,
                  const fs::path& output, int port, const std::string& name, const std::function<std::string()>& log) {
    std::vector<std::string> env = platform::mergedEnvironment(environment, {});
    std::vector<char*> argvPointers;
    for (std::string& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (std::string& e : env) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(port)) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error(name + " exited at start:\n" + log());
        if (std::chrono::steady_clock::now() > deadline) {
            stopServer(pid);
            throw std::runtime_error(name + " did not listen within 20 s:\n" + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
}

fs::path certificateFolder() { return fs::path(test::TestServer::caFile()).parent_path(); }

std::string nginxConfig(const fs::path& root, const fs::path& work, int port, bool https) {
    const std::string w = work.string();
    std::string listen = "listen 127.0.0.1:" + std::to_string(port);
    std::string tls;
    if (https) {
        listen += " ssl http2";
        tls = "    ssl_certificate " + (certificateFolder() / "server.pem").string() + ";\n" +
              "    ssl_certificate_key " + (certificateFolder() / "server.key").string() + ";\n";
    }
    return "daemon off;\nuser root;\nworker_processes 1;\npid " + w + "/nginx.pid;\nerror_log " + w +
           "/error.log;\nevents { worker_connections 512; }\nhttp {\n  access_log " + w + "/access.log;\n" +
           "  client_body_temp_path " + w + "/body;\n  proxy_temp_path " + w + "/proxy;\n  fastcgi_temp_path " + w +
           "/fastcgi;\n  uwsgi_temp_path " + w + "/uwsgi;\n  scgi_temp_path " + w + "/scgi;\n" +
           "  default_type application/octet-stream;\n  sendfile on;\n  server {\n    " + listen + ";\n" + tls +
           "    root " + root.string() + ";\n  }\n}\n";
}

std::string apacheConfig(const fs::path& root, const fs::path& work, int port, bool https) {
    const std::string m = "/usr/lib/apache2/modules/";
    std::string config = "ServerRoot " + work.string() + "\nDefaultRuntimeDir " + work.string() + "\nPidFile " +
                         work.string() + "/apache.pid\nErrorLog " + work.string() + "/error.log\n" +
                         "LoadModule mpm_event_module " + m + "mod_mpm_event.so\n" + "LoadModule authz_core_module " +
                         m + "mod_authz_core.so\n" + "LoadModule mime_module " + m +
                         "mod_mime.so\nTypesConfig /etc/mime.types\n" + "Listen 127.0.0.1:" + std::to_string(port) +
                         "\nServerName 127.0.0.1\nUser www-data\nGroup www-data\nDocumentRoot " + root.string() +
                         "\n<Directory \"/\">\n  Require all granted\n</Directory>\n";
    if (https) {
        config += "LoadModule socache_shmcb_module " + m + "mod_socache_shmcb.so\n" + "LoadModule ssl_module " + m +
                  "mod_ssl.so\n" + "LoadModule http2_module " + m + "mod_http2.so\n" +
                  "SSLSessionCache shmcb:" + work.string() + "/ssl_scache(512000)\nSSLEngine on\n" +
                  "SSLCertificateFile " + (certificateFolder() / "server.pem").string() + "\n" +
                  "SSLCertificateKeyFile " + (certificateFolder() / "server.key").string() + "\n" +
                  "Protocols h2 http/1.1\n";
    }
    return config;
}

std::string lighttpdConfig(const fs::path& root, const fs::path& work, int port, bool https) {
    std::string config = "server.document-root = \"" + root.string() + "\"\nserver.bind = \"127.0.0.1\"\n" +
                         "server.port = " + std::to_string(port) + "\nserver.errorlog = \"" + work.string() +
                         "/error.log\"\nserver.stat-cache-engine = \"disable\"\nmimetype.assign = ( \"\" => "
                         "\"application/octet-stream\" )\n";
    if (https) {
        config += "server.modules += ( \"mod_openssl\" )\nssl.engine = \"enable\"\nssl.pemfile = \"" +
                  (certificateFolder() / "server.pem").string() + "\"\nssl.privkey = \"" +
                  (certificateFolder() / "server.key").string() + "\"\n";
    }
    return config;
}

std::string caddyConfig(const fs::path& root, const fs::path&, int port, bool https) {
    std::string config = "{\n\tadmin off\n\tauto_https off\n}\n";
    config += std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + " {\n\tbind 127.0.0.1\n";
    if (https) {
        config += "\ttls " + (certificateFolder() / "server.pem").string() + " " +
                  (certificateFolder() / "server.key").string() + "\n";
    }
    config += "\troot * " + root.string() + "\n\tfile_server\n}\n";
    return config;
}

}  // namespace

const char* webServerName(WebServerKind kind) {
    switch (kind) {
        case WebServerKind::Nginx:
            return "nginx";
        case WebServerKind::Apache:
            return "Apache";
        case WebServerKind::Lighttpd:
            return "lighttpd";
        case WebServerKind::Caddy:
            return "Caddy";
    }
    return "?";
}

std::string webServerProgram(WebServerKind kind) {
    const char* candidates[] = {"/usr/sbin/nginx", "/usr/sbin/apache2", "/usr/sbin/lighttpd", "/usr/bin/caddy"};
    const std::string program = candidates[static_cast<int>(kind)];
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
}

WebServer::WebServer(WebServerKind kind, const fs::path& documentRoot, const fs::path& workFolder, bool https)
    : kind_(kind), https_(https), work_(workFolder) {
    const std::string program = webServerProgram(kind);
    if (program.empty()) throw std::runtime_error(std::string(webServerName(kind)) + " is not installed");
    fs::create_directories(work_);
    port_ = freePort();

    std::vector<std::string> argv = {program};
    std::vector<std::pair<std::string, std::string>> environment = {
        {"HOME", work_.string()}, {"XDG_DATA_HOME", work_.string()}, {"XDG_CONFIG_HOME", work_.string()}};
    switch (kind) {
        case WebServerKind::Nginx:
            writeFile(work_ / "nginx.conf", nginxConfig(documentRoot, work_, port_, https));
            argv.insert(argv.end(), {"-e", (work_ / "error.log").string(), "-c", (work_ / "nginx.conf").string()});
            break;
        case WebServerKind::Apache:
            writeFile(work_ / "apache.conf", apacheConfig(documentRoot, work_, port_, https));
            argv.insert(argv.end(), {"-f", (work_ / "apache.conf").string(), "-DFOREGROUND"});
            break;
        case WebServerKind::Lighttpd:
            writeFile(work_ / "lighttpd.conf", lighttpdConfig(documentRoot, work_, port_, https));
            argv.insert(argv.end(), {"-D", "-f", (work_ / "lighttpd.conf").string()});
            break;
        case WebServerKind::Caddy:
            writeFile(work_ / "Caddyfile", caddyConfig(documentRoot, work_, port_, https));
            argv.insert(argv.end(), {"run", "--adapter", "caddyfile", "--config", (work_ / "Caddyfile").string()});
            break;
    }

    pid_ = spawnServer(argv, environment, work_ / "server-output.txt", port_, webServerName(kind),
                       [this] { return log(); });
}

namespace {

// The paths a proxy never caches (a regular expression to the end of the path).
std::string uncached(const CachingProxy::Rules& rules) {
    if (!rules.cachesLists) return "\\.txt";
    return rules.cachesLayerVersion ? "/version\\.txt" : "[vV]ersion\\.txt";
}

std::string proxyNginxConfig(const fs::path& work, int port, int origin, const CachingProxy::Rules& rules) {
    const std::string w = work.string();
    const std::string pass = "proxy_pass http://127.0.0.1:" + std::to_string(origin) + ";";
    return "daemon off;\nuser root;\nworker_processes 1;\npid " + w + "/nginx.pid;\nerror_log " + w +
           "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log " + w +
           "/access.log;\n  client_body_temp_path " + w + "/body;\n  proxy_temp_path " + w +
           "/proxy;\n  proxy_cache_path " + w + "/cache levels=1:2 keys_zone=edge:4m inactive=1h;\n" +
           "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    location ~ " + uncached(rules) +
           "$ { " + pass + " }\n    location / {\n      " + pass +
           "\n      proxy_cache edge;\n      proxy_cache_valid 200 " + std::to_string(rules.seconds) + "s;\n" +
           (rules.ignoresQueryAndNoCache ? "      proxy_cache_key $scheme$proxy_host$uri;\n" : "") + "    }\n  }\n}\n";
}

std::string varnishConfig(int origin, const CachingProxy::Rules& rules) {
    return "vcl 4.1;\nbackend origin { .host = \"127.0.0.1\"; .port = \"" + std::to_string(origin) +
           "\"; }\nsub vcl_recv {\n  if (req.url ~ \"" + uncached(rules) + "(\\?.*)?$\") { return (pass); }\n" +
           (rules.ignoresQueryAndNoCache ? "  set req.url = regsub(req.url, \"\\?.*$\", \"\");\n" : "") +
           "}\nsub vcl_backend_response {\n  set beresp.ttl = " + std::to_string(rules.seconds) +
           "s;\n  set beresp.grace = 0s;\n}\n";
}

std::string squidConfig(const fs::path& work, int port, int origin, const CachingProxy::Rules& rules) {
    const std::string w = work.string();
    const std::string minutes = std::to_string(std::max(1, rules.seconds / 60));
    return "http_port 127.0.0.1:" + std::to_string(port) + " accel defaultsite=127.0.0.1:" + std::to_string(origin) +
           " no-vhost\ncache_peer 127.0.0.1 parent " + std::to_string(origin) +
           " 0 no-query no-digest originserver name=origin\ncache_peer_access origin allow all\n"
           "http_access allow all\nacl versions urlpath_regex " +
           uncached(rules) + "$\ncache deny versions\nrefresh_pattern . " + minutes + " 100% " + minutes +
           "\ncache_mem 256 MB\nmaximum_object_size_in_memory 64 MB\nmaximum_object_size 64 MB\n"
           "pid_filename " +
           w + "/squid.pid\ncache_log " + w + "/cache.log\naccess_log " + w + "/access.log\ncoredump_dir " + w +
           "\ncache_effective_user proxy\nshutdown_lifetime 0 seconds\n";
}

}  // namespace

const char* proxyName(ProxyKind kind) {
    switch (kind) {
        case ProxyKind::Nginx:
            return "nginx proxy_cache";
        case ProxyKind::Varnish:
            return "Varnish";
        case ProxyKind::Squid:
            return "Squid";
    }
    return "?";
}

std::string proxyProgram(ProxyKind kind) {
    const char* candidates[] = {"/usr/sbin/nginx", "/usr/sbin/varnishd", "/usr/sbin/squid"};
    const std::string program = candidates[static_cast<int>(kind)];
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
}

CachingProxy::CachingProxy(ProxyKind kind, int originPort, const fs::path& workFolder, Rules rules)
    : work_(workFolder) {
    const std::string program = proxyProgram(kind);
    if (program.empty()) throw std::runtime_error(std::string(proxyName(kind)) + " is not installed");
    fs::create_directories(work_);
    port_ = freePort();
    std::vector<std::string> argv = {program};
    switch (kind) {
        case ProxyKind::Nginx:
            writeFile(work_ / "nginx.conf", proxyNginxConfig(work_, port_, originPort, rules));
            argv.insert(argv.end(), {"-e", (work_ / "error.log").string(), "-c", (work_ / "nginx.conf").string()});
            break;
        case ProxyKind::Varnish:
            writeFile(work_ / "edge.vcl", varnishConfig(originPort, rules));
            argv.insert(argv.end(),
                        {"-F", "-j", "none", "-a", "127.0.0.1:" + std::to_string(port_), "-f",
                         (work_ / "edge.vcl").string(), "-n", (work_ / "varnish").string(), "-s", "malloc,256m"});
            break;
        case ProxyKind::Squid: {
            writeFile(work_ / "squid.conf", squidConfig(work_, port_, originPort, rules));
            // Squid leaves root for its own user, who writes its logs here.
            argv.insert(argv.end(), {"-N", "-f", (work_ / "squid.conf").string()});
            const std::string chown = "chown -R proxy: '" + work_.string() + "'";
            if (std::system(chown.c_str()) != 0)
                throw std::runtime_error("cannot hand " + work_.string() + " to proxy");
            break;
        }
    }
    pid_ = spawnServer(argv, {{"HOME", work_.string()}}, work_ / "server-output.txt", port_, proxyName(kind),
                       [this] { return log(); });
}

CachingProxy::~CachingProxy() {
    if (pid_ > 0) stopServer(pid_);
}

std::string CachingProxy::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string CachingProxy::log() const {
    std::string text;
    for (const char* name : {"server-output.txt", "error.log", "cache.log"}) {
        std::error_code ignored;
        if (fs::exists(work_ / name, ignored)) text += readFile(work_ / name);
    }
    return text;
}

WebServer::~WebServer() {
    if (pid_ > 0) stopServer(pid_);
}

std::string WebServer::baseUrl() const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string WebServer::negotiatedHttpVersion(const std::string& path) const {
    return commandOutput("curl -s -o /dev/null -w '%{http_version}' --http2 --cacert '" + test::TestServer::caFile() +
                         "' '" + baseUrl() + path + "'");
}

std::string WebServer::headersOf(const std::string& path) const {
    return commandOutput("curl -s -o /dev/null -D - --cacert '" + test::TestServer::caFile() + "' '" + baseUrl() +
                         path + "'");
}

std::string WebServer::log() const {
    std::string text;
    for (const char* name : {"server-output.txt", "error.log"}) {
        std::error_code ignored;
        if (fs::exists(work_ / name, ignored)) text += readFile(work_ / name);
    }
    return text;
}

CuttingRelay::CuttingRelay(int targetPort) : targetPort_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int pipeEnds[2];
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("relay: cannot listen on 127.0.0.1");
    }
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

CuttingRelay::~CuttingRelay() {
    stopping_ = true;
    const char byte = 0;
    (void)!::write(wakeWrite_, &byte, 1);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (std::thread& t : relays_) t.join();
    }
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void CuttingRelay::reset(std::uint64_t budget) {
    budget_ = budget;
    passed_ = 0;
}

void CuttingRelay::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        relays_.emplace_back([this, client] { relay(client); });
    }
}

void CuttingRelay::relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(targetPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        return;
    }
    std::array<char, 16384> buffer{};
    bool open = true;
    while (open && !stopping_) {
        // Past the budget, the server's side is not read: its bytes wait.
        const std::uint64_t budget = budget_;
        const bool serverMayFlow = budget == 0 || passed_ < budget;
        pollfd fds[3] = {
            {client, POLLIN, 0}, {server, static_cast<short>(serverMayFlow ? POLLIN : 0), 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 3, 50) < 0) continue;
        if (fds[2].revents) break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(client, buffer.data(), buffer.size());
            if (n <= 0 || ::send(server, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
        }
        if (open && serverMayFlow && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::size_t want = buffer.size();
            if (budget != 0) want = std::min<std::uint64_t>(want, budget - passed_);
            const ssize_t n = ::read(server, buffer.data(), want);
            if (n <= 0) {
                open = false;
            } else {
                std::size_t sent = 0;
                while (sent < static_cast<std::size_t>(n)) {
                    const ssize_t s =
                        ::send(client, buffer.data() + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
                    if (s <= 0) {
                        open = false;
                        break;
                    }
                    sent += static_cast<std::size_t>(s);
                }
                passed_ += static_cast<std::uint64_t>(n);
            }
        }
    }
    ::close(server);
    ::close(client);
}

}  // namespace velmora::e2e
