// The demo mirror: serves a folder read-only and nothing outside it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mirror/static_file_server.h"
#include "platform/file_descriptor.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

// Declared here so posix_spawn can hand the mirror program this test process's own environment.
extern char** environ;

namespace velmora::mirror {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

class MirrorFolder : public ::testing::Test {
protected:
    test::TempDir temp;
    // Members are initialised in declaration order, so temp exists before root is built from it;
    // root must stay declared after temp.
    fs::path root = temp / "served";

    void SetUp() override {
        writeFile(root / "a.txt", "top");
        writeFile(root / "sub" / "b.txt", "below");
        writeFile(root / "sub" / "name #1%.txt", "odd name");
        writeFile(temp / "outside.txt", "secret");
        // Two links lead out of the served folder and one stays inside it, so following a link is
        // tested both ways.
        fs::create_symlink(temp / "outside.txt", root / "link-out");
        // This link points at temp, the parent of the served folder, so
        // "/folder-link-out/outside.txt" reaches the secret file through a directory link rather
        // than a file link.
        fs::create_symlink(temp.path(), root / "folder-link-out");
        fs::create_symlink(root / "a.txt", root / "link-in");
    }
};

TEST_F(MirrorFolder, ResolvesOnlyFilesInsideTheFolder) {
    struct Case {
        std::string path;
        Lookup lookup;
        const char* file;  // relative to the served folder, when found
    };
    // The expectations show the rules: any ".." segment is refused even when it would land inside
    // ("/sub/../a.txt"), a path without a leading "/" is refused, and folders ("/", "/sub") are
    // NotFound rather than listed. The NUL case is built with an explicit length of 11 ("/a.txt"
    // is 6, then NUL, then ".png" is 4), since a plain literal would stop at the NUL.
    const Case cases[] = {
        {.path = "/a.txt", .lookup = Lookup::Found, .file = "a.txt"},
        {.path = "/sub/b.txt", .lookup = Lookup::Found, .file = "sub/b.txt"},
        {.path = "//sub/./b.txt", .lookup = Lookup::Found, .file = "sub/b.txt"},
        {.path = "/sub/name #1%.txt", .lookup = Lookup::Found, .file = "sub/name #1%.txt"},
        {.path = "/link-in", .lookup = Lookup::Found, .file = "a.txt"},
        {.path = "/../outside.txt", .lookup = Lookup::Forbidden, .file = ""},
        {.path = "/sub/../a.txt", .lookup = Lookup::Forbidden, .file = ""},
        {.path = "/sub/..", .lookup = Lookup::Forbidden, .file = ""},
        {.path = "/link-out", .lookup = Lookup::Forbidden, .file = ""},
        {.path = "/folder-link-out/outside.txt", .lookup = Lookup::Forbidden, .file = ""},
        {.path = "a.txt", .lookup = Lookup::Forbidden, .file = ""},
        {.path = std::string("/a.txt\0.png", 11), .lookup = Lookup::Forbidden, .file = ""},
        {.path = "/", .lookup = Lookup::NotFound, .file = ""},
        {.path = "/sub", .lookup = Lookup::NotFound, .file = ""},
        {.path = "/missing.txt", .lookup = Lookup::NotFound, .file = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The path is passed undecoded here; "name #1%.txt" is given raw, with no percent escapes.
        const ResolvedPath resolved = resolveRequestPath(root, c.path);
        EXPECT_EQ(resolved.lookup, c.lookup);
        if (c.lookup == Lookup::Found) {
            // Comparing with the canonical path means "/link-in" must resolve to a.txt's real
            // location, with the link followed.
            EXPECT_EQ(resolved.file, fs::canonical(root / c.file));
        }
    }
}

// A status of 0 means no "HTTP/1.1" status line arrived; the tests use that to detect that nothing
// answered.
struct Answer {
    int status = 0;
    std::string body;
    std::string head;  // the status line and the header lines
};

// The value of header `name` in `head` ("" when it is not there).
std::string headerValue(const std::string& head, const std::string& name) {
    // The leading "\r\n" makes a match start a header line, so the status line can never match. It
    // also means the last header is found only if head keeps its trailing "\r\n", which answerOf
    // does. Matching is case-sensitive and expects exactly one space after the colon.
    const std::string key = "\r\n" + name + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    // With no "\r\n" after the value, find returns npos and the length becomes huge, so substr
    // takes the rest of head.
    return head.substr(start, head.find("\r\n", start) - start);
}

// A connection to the mirror on `port`. Reads give up after a minute, so a
// server that never answers fails the test instead of hanging it.
platform::FileDescriptor connectTo(int port) {
    platform::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // For example, port 8080 becomes the bytes 0x1F 0x90 in network order.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With SO_RCVTIMEO, a blocked read returns -1 after 60 seconds, which ends the read loops in
    // ask and readAnswer.
    const timeval patience{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Callers see an invalid descriptor; ask checks valid(), and sends on it fail.
        return platform::FileDescriptor(-1);
    }
    return fd;
}

bool sendText(int fd, const std::string& text) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process. A short send counts as failure and is not retried.
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Splits a raw answer into its status, head and body.
Answer answerOf(const std::string& raw) {
    Answer answer;
    // The status is the three characters after the 9-character "HTTP/1.1 " prefix; for example,
    // "HTTP/1.1 206 Partial Content" gives 206. Any other start leaves 0.
    if (raw.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::stoi(raw.substr(9, 3));
    const auto bodyStart = raw.find("\r\n\r\n");
    if (bodyStart != std::string::npos) {
        // The body is every byte after the blank line, whatever Content-Length says.
        answer.body = raw.substr(bodyStart + 4);
        // The head keeps the "\r\n" that ends its last header line, so headerValue can find that
        // value's end.
        answer.head = raw.substr(0, bodyStart + 2);
    }
    return answer;
}

// Reads one answer on a connection kept alive: its head, then as many bytes
// as its Content-Length says.
Answer readAnswer(int fd) {
    std::string raw;
    char buffer[65536];
    for (;;) {
        const auto headEnd = raw.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            // Stops once the buffer holds the head plus Content-Length bytes; for example, headEnd
            // 100 and length 5 need 109 bytes. Without Content-Length it reads until close, error
            // or the 60-second timeout.
            const std::string length = headerValue(raw.substr(0, headEnd + 2), "Content-Length");
            if (!length.empty() && raw.size() >= headEnd + 4 + std::stoul(length)) break;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero is an orderly close; -1 is an error or the receive timeout.
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    return answerOf(raw);
}

// Whether the server has closed (or reset) its side of `fd`: it is readable
// at once and a read finds no bytes.
bool closedByServer(int fd) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // A timeout of 0 does not wait; the result is 1 only when data, a hangup or an error is
    // already pending.
    if (::poll(&ready, 1, 0) != 1) return false;
    char byte = 0;
    // MSG_PEEK leaves any byte for later reads. A result of 0 is an orderly close and -1 an error
    // such as a reset; a byte present means unread answer data, so the result is false.
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Sends `requestLine` exactly as given (no client-side normalisation of the
// path) and reads the whole answer.
Answer ask(int port, const std::string& requestLine) {
    const platform::FileDescriptor fd = connectTo(port);
    // Callers may put extra header lines in requestLine, joined by "\r\n", as the Range tests do.
    // "Connection: close" makes the server end the connection after its answer, which ends the
    // read loop below at EOF.
    if (!fd.valid() || !sendText(fd.get(), requestLine + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
        // A failed connect or send yields an Answer with status 0.
        return {};
    }
    std::string raw;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
    return answerOf(raw);
}

// Runs the velmora-mirror program; its first output line is the port.
class MirrorProgram {
public:
    // Spawns the program named by VELMORA_MIRROR_TOOL. Its stdout goes into a pipe that firstLine
    // reads, and its stderr goes to errFile, truncated on each run with mode 0644. If pipe fails,
    // no child is started and output_ stays null.
    explicit MirrorProgram(const std::vector<std::string>& arguments, const fs::path& errFile) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return;
        // argv[0] is also the path handed to posix_spawn, which does no PATH search.
        std::vector<std::string> argv = {VELMORA_MIRROR_TOOL};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        // The pointers point into the strings of argv, so argv must not change until posix_spawn
        // has returned. The null entry that follows ends the list, as the argv convention
        // requires.
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        // The child drops its copy of the read end; otherwise the pipe would never report EOF.
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns an error number rather than -1; on failure pid_ is reset so that no
        // process gets signalled.
        if (::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        // Because the write end was closed in the parent, fgets sees EOF once the child exits;
        // that is how firstLine returns "" for the clashing program. fclose in the destructor also
        // closes this descriptor.
        output_ = ::fdopen(pipeFds[0], "r");
    }
    // SIGKILL followed by waitpid leaves no zombie behind. After stop, pid_ is -1, so the
    // destructor skips this step.
    ~MirrorProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_) std::fclose(output_);
    }

    // Blocks until the child writes a newline, fills 255 characters, or closes its stdout. The
    // result is "" when nothing came before EOF.
    std::string firstLine() {
        char line[256] = {};
        if (!output_ || !std::fgets(line, sizeof line, output_)) return {};
        std::string text = line;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // Sends `signal` and returns the exit status, or -1 when it did not exit normally.
    int stop(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Marks the child as reaped, so the destructor neither kills nor waits again.
        pid_ = -1;
        // For example, exit(1) gives 1, while death by a signal gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // -1 whenever no child is running or the child has been reaped.
    pid_t pid_ = -1;
    std::FILE* output_ = nullptr;
};

TEST_F(MirrorFolder, ProgramServesReadOnlyOnLoopbackAndStopsCleanly) {
    // The size, 3 MiB plus 17, is not a round number, so the answer's last chunk is a short one
    // and spans many reads.
    writeFile(root / "big.bin", std::string(3 * 1024 * 1024 + 17, 'z'));
    // "--port 0" lets the system choose a free port, which the program reports on its first line.
    MirrorProgram program({root.string(), "--port", "0"}, temp / "mirror.log");
    const std::string portLine = program.firstLine();
    ASSERT_FALSE(portLine.empty());
    const int port = std::stoi(portLine);
    ASSERT_GT(port, 0);
    // stoi stops at the first non-digit, so "8080 ready" would parse as 8080; the round trip
    // through to_string rejects any such extra text.
    EXPECT_EQ(std::to_string(port), portLine) << "the first line is the port alone";

    struct Case {
        const char* request;
        int status;
        const char* body;  // checked when not null
    };
    // The cases show the server's rules: percent escapes are decoded before the ".." check (%2e%2e
    // gives 403), "name%20%231%25.txt" decodes to "name #1%.txt", HEAD gets an empty body, and
    // DELETE gets 405.
    const Case cases[] = {
        {.request = "GET /sub/b.txt HTTP/1.1", .status = 200, .body = "below"},
        {.request = "GET /sub/name%20%231%25.txt HTTP/1.1", .status = 200, .body = "odd name"},
        {.request = "HEAD /a.txt HTTP/1.1", .status = 200, .body = ""},
        {.request = "GET /../outside.txt HTTP/1.1", .status = 403, .body = nullptr},
        {.request = "GET /sub/%2e%2e/%2e%2e/outside.txt HTTP/1.1", .status = 403, .body = nullptr},
        {.request = "GET /link-out HTTP/1.1", .status = 403, .body = nullptr},
        {.request = "GET /sub HTTP/1.1", .status = 404, .body = nullptr},
        {.request = "GET /nothing-here HTTP/1.1", .status = 404, .body = nullptr},
        {.request = "DELETE /a.txt HTTP/1.1", .status = 405, .body = nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Answer answer = ask(port, c.request);
        EXPECT_EQ(answer.status, c.status);
        if (c.body) {
            EXPECT_EQ(answer.body, c.body);
        }
        // Every answer, error pages included, must not contain the outside file's content.
        EXPECT_EQ(answer.body.find("secret"), std::string::npos);
    }
    EXPECT_EQ(ask(port, "GET /big.bin HTTP/1.1").body, std::string(3 * 1024 * 1024 + 17, 'z'));
    EXPECT_TRUE(fs::exists(root / "a.txt")) << "a DELETE must change nothing";

    // A second mirror cannot take the same port. (An empty first line means
    // its output closed, so it has exited and the signal only reaps it.)
    MirrorProgram clash({root.string(), "--port", portLine}, temp / "clash.log");
    EXPECT_EQ(clash.firstLine(), "");
    EXPECT_EQ(clash.stop(SIGTERM), 1);

    // 0 means the program exited by itself on SIGTERM; dying from the signal would give -1.
    EXPECT_EQ(program.stop(SIGTERM), 0);
    // Status 0 means the connect failed or nothing came back, so the port no longer answers.
    EXPECT_EQ(ask(port, "GET /a.txt HTTP/1.1").status, 0) << "still answering after it stopped";
}

// Downloads from the mirror can be resumed: each file has a strong ETag and
// a Last-Modified date, and a range is sent only while If-Range still names
// the file; a file that changed goes out whole.
TEST_F(MirrorFolder, ServerSendsValidatorsAndHonoursIfRange) {
    // 100000 'a' followed by 100000 'b', 200000 bytes in all, so the letters show which half a
    // range came from.
    const std::string bytes = std::string(100000, 'a') + std::string(100000, 'b');
    writeFile(root / "layer.tar.xz", bytes);
    // Two hours back keeps the Last-Modified date well before the answer's own time, which HTTP
    // requires before a date can serve as a validator for If-Range.
    fs::last_write_time(root / "layer.tar.xz", fs::file_time_type::clock::now() - std::chrono::hours(2));
    StaticFileServer server(root);
    // Port 0 lets the system choose; the result must be checked with ok() before value() is used,
    // and start comes after bind.
    auto port = server.bind(0);
    ASSERT_TRUE(port.ok());
    server.start();

    const Answer whole = ask(port.value(), "GET /layer.tar.xz HTTP/1.1");
    EXPECT_EQ(whole.status, 200);
    const std::string tag = headerValue(whole.head, "ETag");
    const std::string date = headerValue(whole.head, "Last-Modified");
    // Strong means quoted, with no "W/" prefix and at least one character between the quotes.
    ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << "a strong tag: " << whole.head;
    ASSERT_TRUE(date.ends_with(" GMT")) << whole.head;
    EXPECT_EQ(headerValue(ask(port.value(), "HEAD /layer.tar.xz HTTP/1.1").head, "ETag"), tag) << "the same each time";
    const Answer beyond = ask(port.value(), "GET /layer.tar.xz HTTP/1.1\r\nRange: bytes=300000-");
    EXPECT_EQ(beyond.status, 416) << beyond.head;
    EXPECT_EQ(headerValue(beyond.head, "Content-Range"), "bytes */200000");
    // A suffix range of 5 means the last 5 bytes, 199995 to 199999, all 'b'.
    const Answer tail = ask(port.value(), "GET /layer.tar.xz HTTP/1.1\r\nRange: bytes=-5");
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, "bbbbb");
    EXPECT_EQ(headerValue(tail.head, "Content-Range"), "bytes 199995-199999/200000");
    // An end past the file is clipped: 199998-500000 becomes 199998-199999, 2 bytes.
    const Answer past = ask(port.value(), "GET /layer.tar.xz HTTP/1.1\r\nRange: bytes=199998-500000");
    EXPECT_EQ(past.status, 206);
    EXPECT_EQ(past.body, "bb");

    struct Case {
        std::string ifRange;  // empty: none
        int status;
        std::string body;
    };
    // Without If-Range, or with the current tag or date, the range from 150000 is sent (50000
    // 'b'). Any other tag, the weak form of the same tag, or an old date sends the whole file,
    // because If-Range compares tags strongly.
    const Case cases[] = {
        {.ifRange = "", .status = 206, .body = bytes.substr(150000)},
        {.ifRange = tag, .status = 206, .body = bytes.substr(150000)},
        {.ifRange = date, .status = 206, .body = bytes.substr(150000)},
        {.ifRange = "\"not-the-file\"", .status = 200, .body = bytes},
        {.ifRange = "W/" + tag, .status = 200, .body = bytes},
        {.ifRange = "Mon, 01 Jan 2001 00:00:00 GMT", .status = 200, .body = bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ifRange);
        std::string request = "GET /layer.tar.xz HTTP/1.1\r\nRange: bytes=150000-";
        if (!c.ifRange.empty()) request += "\r\nIf-Range: " + c.ifRange;
        const Answer answer = ask(port.value(), request);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body == c.body) << answer.body.size() << " bytes";
        // The tag is sent on both the 206 and the 200 answers.
        EXPECT_EQ(headerValue(answer.head, "ETag"), tag);
    }

    // The file changed: the tag the client kept no longer names it.
    writeFile(root / "layer.tar.xz", bytes + "more");
    // After the rewrite the kept tag no longer matches, so the whole 200004 bytes come back with a
    // new tag.
    const Answer changed = ask(port.value(), "GET /layer.tar.xz HTTP/1.1\r\nRange: bytes=150000-\r\nIf-Range: " + tag);
    EXPECT_EQ(changed.status, 200);
    EXPECT_TRUE(changed.body == bytes + "more");
    EXPECT_NE(headerValue(changed.head, "ETag"), tag);
    server.stop();
}

// Starts the velmora-mirror program on `root` and returns its port (0 when
// it did not start).
int startProgram(MirrorProgram& program) {
    // Blocks until the port is printed or the output closes; an empty line gives 0, which the
    // callers' ASSERT_GT rejects.
    const std::string portLine = program.firstLine();
    return portLine.empty() ? 0 : std::stoi(portLine);
}

// One request can ask for the same bytes many times over; such a request
// gets the file once, as a plain GET does.
TEST_F(MirrorFolder, ProgramBoundsTheRangesOfARequest) {
    const std::string bytes = test::randomBytes(100000, 7);
    writeFile(root / "file.bin", bytes);
    // Without "--port", the program still prints the port it bound as its first line.
    MirrorProgram program({root.string()}, temp / "mirror.log");
    const int port = startProgram(program);
    ASSERT_GT(port, 0);

    std::string sameRangeOften = "bytes=0-";
    // "bytes=0-" plus 1999 copies of ",0-" makes 2000 whole-file ranges; the answer must be a
    // single 200 with the file once.
    for (int i = 1; i < 2000; ++i) sameRangeOften += ",0-";
    std::string tooManyRanges = "bytes=0-0";
    for (std::size_t i = 1; i <= kMaxRanges; ++i)
        tooManyRanges += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10);
    struct Case {
        std::string range;
        int status;
        std::string body;
    };
    // Overlapping ranges (0-99 with 50-149, and the last 10 bytes with 99995-) and an inverted
    // range (9-3) all get the plain file. In "10-19,300000-" the unsatisfiable part is dropped,
    // leaving one 10-byte range and a 206.
    const Case cases[] = {
        {.range = sameRangeOften, .status = 200, .body = bytes},
        {.range = "bytes=0-99,50-149", .status = 200, .body = bytes},
        {.range = "bytes=-10,99995-", .status = 200, .body = bytes},
        {.range = tooManyRanges, .status = 200, .body = bytes},
        {.range = "bytes=9-3", .status = 200, .body = bytes},
        {.range = "bytes=10-19,300000-", .status = 206, .body = bytes.substr(10, 10)},
    };
    for (const Case& c : cases) {
        // Only the first 40 characters are traced, so the 2000-range header does not flood the
        // output.
        SCOPED_TRACE(c.range.substr(0, 40));
        const Answer answer = ask(port, "GET /file.bin HTTP/1.1\r\nRange: " + c.range);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body == c.body) << answer.body.size() << " bytes";
    }

    // A few disjoint ranges are still served, as one multipart answer.
    const Answer parts = ask(port, "GET /file.bin HTTP/1.1\r\nRange: bytes=50-51,0-1,-2");
    EXPECT_EQ(parts.status, 206);
    const std::string type = headerValue(parts.head, "Content-Type");
    const std::string boundaryKey = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(boundaryKey)) << parts.head;
    const std::string boundary = type.substr(boundaryKey.size());
    // Builds one part: the delimiter, its two headers, a blank line, then the bytes. Parts are
    // joined by "\r\n", and the closing delimiter ends with "--\r\n".
    const auto part = [&](const std::string& range, const std::string& partBytes) {
        return "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + range +
               "/100000\r\n\r\n" + partBytes;
    };
    EXPECT_TRUE(parts.body == part("50-51", bytes.substr(50, 2)) + "\r\n" + part("0-1", bytes.substr(0, 2)) + "\r\n" +
                                  part("99998-99999", bytes.substr(99998)) + "\r\n--" + boundary + "--\r\n");
    // Content-Length must count the whole multipart body exactly.
    EXPECT_EQ(headerValue(parts.head, "Content-Length"), std::to_string(parts.body.size()));
}

// Requests sent in part hold no worker another client needs.
TEST_F(MirrorFolder, ProgramAnswersWhileManyRequestsHangHalfSent) {
    MirrorProgram program({root.string()}, temp / "mirror.log");
    const int port = startProgram(program);
    ASSERT_GT(port, 0);
    std::vector<platform::FileDescriptor> halfSent;
    // Each of the 64 heads lacks its final blank line, so the server keeps waiting for the rest.
    for (int i = 0; i < 64; ++i) {
        halfSent.push_back(connectTo(port));
        ASSERT_TRUE(sendText(halfSent.back().get(), "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    const Answer answer = ask(port, "GET /sub/b.txt HTTP/1.1");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "below");
    // If the server had dropped the half-sent connections to free workers, some would show as
    // closed here.
    const auto closed = std::count_if(halfSent.begin(), halfSent.end(),
                                      [](const platform::FileDescriptor& fd) { return closedByServer(fd.get()); });
    EXPECT_EQ(closed, 0) << "answered only once the server gave up on half-sent requests";
}

// A launcher keeps up to 16 connections per host open between requests:
// every one is answered, and stays open for its next request.
TEST_F(MirrorFolder, ProgramServesTwentyKeptAliveConnectionsAtOnce) {
    MirrorProgram program({root.string()}, temp / "mirror.log");
    const int port = startProgram(program);
    ASSERT_GT(port, 0);
    std::vector<platform::FileDescriptor> connections;
    // All 20, more than the 16 a launcher keeps, are connected before any request, so all are held
    // open together.
    for (int i = 0; i < 20; ++i) connections.push_back(connectTo(port));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const platform::FileDescriptor& fd : connections) {
            // There is no "Connection: close", so HTTP/1.1 keeps the connection; readAnswer stops
            // at Content-Length instead of EOF. The second round reuses the same sockets, proving
            // each stayed open.
            EXPECT_TRUE(sendText(fd.get(), "GET /sub/b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        }
        for (const platform::FileDescriptor& fd : connections) {
            const Answer answer = readAnswer(fd.get());
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "below");
        }
    }
}

// No client holds a connection without asking: a head cut short, a head
// that drips in, a connection that says nothing, and one kept alive after
// its answer are all closed once their deadline passes.
TEST_F(MirrorFolder, ServerClosesConnectionsThatDoNotAskInTime) {
    StaticFileServer server(root);
    // 300 ms for both deadlines keeps the test short; the reads below would otherwise wait up to
    // the 60-second receive timeout.
    server.setDeadlines({.head = std::chrono::milliseconds(300), .idle = std::chrono::milliseconds(300)});
    auto port = server.bind(0);
    ASSERT_TRUE(port.ok());
    server.start();

    const platform::FileDescriptor halfSent = connectTo(port.value());
    EXPECT_TRUE(sendText(halfSent.get(), "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const platform::FileDescriptor silent = connectTo(port.value());
    const platform::FileDescriptor keptAlive = connectTo(port.value());
    EXPECT_TRUE(sendText(keptAlive.get(), "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(readAnswer(keptAlive.get()).body, "top");
    for (const int fd : {halfSent.get(), silent.get(), keptAlive.get()}) {
        char byte = 0;
        // 0 is EOF, the server's close. A server that never closes makes read fail after 60
        // seconds, and any byte read means an answer was sent. For keptAlive, its answer was
        // already consumed, so only the idle deadline can end it.
        EXPECT_EQ(::read(fd, &byte, 1), 0) << "not closed, or answered";
    }

    // Each byte comes well within the deadline, the head never ends.
    const platform::FileDescriptor dripping = connectTo(port.value());
    EXPECT_TRUE(sendText(dripping.get(), "GET /a.txt HTTP/1.1\r\nX-Padding: "));
    // One byte every 20 ms is far inside the 300 ms deadline, so only a limit on the whole head
    // can close this connection. The loop stops at the first close seen, and after at most 3000
    // rounds, about 60 seconds.
    for (int i = 0; i < 3000 && !closedByServer(dripping.get()); ++i) {
        sendText(dripping.get(), "a");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(closedByServer(dripping.get()));
    server.stop();
}

TEST_F(MirrorFolder, ServerObserverSeesEveryRequestWithItsStatus) {
    StaticFileServer server(root);
    std::vector<std::string> seen;
    std::mutex mutex;
    // The mutex serialises the pushes, since the calls may come from threads other than the
    // test's.
    server.setObserver([&](const std::string& method, const std::string& path, int status) {
        std::lock_guard lock(mutex);
        seen.push_back(method + " " + path + " " + std::to_string(status));
    });
    auto port = server.bind(0);
    ASSERT_TRUE(port.ok());
    server.start();
    ask(port.value(), "GET /a.txt HTTP/1.1");
    ask(port.value(), "GET /sub/name%20%231%25.txt HTTP/1.1");
    ask(port.value(), "GET /link-out HTTP/1.1");
    server.stop();
    // The observer gets the decoded path, so "name #1%.txt" appears, and the refused link is
    // reported with 403. Each ask waits for its answer, so the entries follow request order.
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /a.txt 200", "GET /sub/name #1%.txt 200", "GET /link-out 403"}));
}

}  // namespace
}  // namespace velmora::mirror
