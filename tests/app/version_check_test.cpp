/*
 * Tests the version query and the detached launcher against a throwaway HTTP server on loopback.
 * TinyHttpServer binds an ephemeral port and serves one connection at a time on its own thread. It
 * records the latest request line and a request count, and it stops when destroyed. at() builds
 * VersionCheckSettings that point at such a server with short timeouts. The tests then call
 * check_is_newest_version or FetchPublishedVersion with an AppRig and inspect the rig's host for
 * message boxes and opened URLs.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>

#include "shell/main_form.h"
#include "app/messages.h"
#include "app_fixture.h"

using namespace vkm;
using vkm::test::AppRig;

namespace {

// A one-connection-at-a-time HTTP server on 127.0.0.1 with an ephemeral
// port that answers every request with the same status and body (or, with
// silent set, reads the request and never answers).
class TinyHttpServer {
public:
    // Port 0 lets the kernel pick a free port, which getsockname reads back into port_. The
    // serving thread starts last, after port_ is known. A failed bind or listen throws before any
    // thread exists.
    TinyHttpServer(int status, std::string body, bool silent = false)
        : status_(status), body_(std::move(body)), silent_(silent) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyHttpServer() {
        // serve notices stop_ only when its current poll returns or times out, so join can take up
        // to that poll's timeout.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string requestLine() const {
        std::lock_guard<std::mutex> l(mu_);
        return requestLine_;
    }
    // requests_ is atomic, so it is read here without taking mu_.
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A 50 ms poll instead of a blocking accept lets the loop check stop_ regularly.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string req;
            char buf[1024];
            // Reads until the blank line that ends the headers; any request body is left unread.
            // Two seconds of silence, a closed peer or an error ends reading with whatever has
            // arrived.
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0) break;
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> l(mu_);
                // If no CRLF arrived, find yields npos and the whole partial request is stored.
                requestLine_ = req.substr(0, req.find("\r\n"));
            }
            // Counted once per accepted connection, even if the request was incomplete.
            ++requests_;
            if (silent_) {
                // Hold the connection until the client gives up or we stop.
                while (!stop_) {
                    pollfd q{c, POLLIN, 0};
                    // Leaves when the client closes (read returns 0) or fails. Bytes the client
                    // sends meanwhile are discarded.
                    if (poll(&q, 1, 50) > 0 && read(c, buf, sizeof buf) <= 0) break;
                }
            } else {
                // The reason phrase is a fixed placeholder. Content-Length and Connection: close
                // tell the client where the body ends.
                std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                                   std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
                ssize_t w = write(c, resp.data(), resp.size());
                (void)w;
            }
            close(c);
        }
    }

    int status_;
    std::string body_;
    bool silent_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mu_;
    std::string requestLine_;
};

// The 1 s connect and 2 s total timeouts keep failing cases short. The member page URL is a fixed
// value that the tests look for in the host's opened URLs.
VersionCheckSettings at(const std::string& base) {
    VersionCheckSettings cfg;
    cfg.baseUrl = base;
    cfg.memberPageUrl = "http://member.example.invalid/page";
    cfg.connectTimeoutMs = 1000;
    cfg.totalTimeoutMs = 2000;
    return cfg;
}

}  // namespace

TEST(VersionQuery, AsksTheVersionEndpointAndComparesExactly) {
    struct Case {
        int status;
        std::string body;
        bool notice;
    };
    // The table expects a notice only for a 200 answer that, after trailing whitespace is trimmed,
    // is non-empty and differs from V7.02 SP1. Any other status never gives a notice, whatever the
    // body says.
    const Case cases[] = {
        {200, "V7.02 SP1", false},
        {200, "V7.02 SP1\r\n", false},       // trailing line end and blanks do not count
        {200, "V7.02 SP1 \t\n", false},
        {200, "V7.03", true},
        {200, "v7.02 sp1", true},            // case-sensitive
        {200, " V7.02 SP1", true},           // only trailing blanks are trimmed
        {200, "", false},                    // no version in the answer: nothing to say
        {404, "Not Found", false},
        {500, "V7.03", false},
    };
    for (const auto& c : cases) {
        // A fresh server and rig for each case, so request lines and boxes from earlier cases
        // never carry over.
        TinyHttpServer server(c.status, c.body);
        AppRig r;
        SCOPED_TRACE(testing::Message() << c.status << " '" << c.body << "'");
        EXPECT_EQ(check_is_newest_version(r.s, at(server.base())), c.notice);
        // Every case, including those that give no notice, must send exactly this path and query.
        EXPECT_EQ(server.requestLine(), "GET /new/autoinstall/get_install_version.php?lang=tw&kind=manager HTTP/1.1");
        if (c.notice) {
            ASSERT_EQ(r.host.boxes.size(), 1u);
            EXPECT_EQ(r.host.boxes[0].text, "Velkora File Manager have new version, go get it on QUENTARO website.");
            EXPECT_EQ(r.host.urls, (std::vector<std::string>{"http://member.example.invalid/page"}));
        } else {
            EXPECT_TRUE(r.host.boxes.empty());
            EXPECT_TRUE(r.host.urls.empty());
        }
    }
}

TEST(VersionQuery, OnlyTheCustomerEditionAsks) {
    TinyHttpServer server(200, "V9.99");
    // These modes must not even connect, which the zero request count below proves.
    for (uint8_t mode : {0, 1, 3}) {
        AppRig r(mode);
        EXPECT_FALSE(check_is_newest_version(r.s, at(server.base())));
        EXPECT_TRUE(r.host.boxes.empty());
    }
    EXPECT_EQ(server.requests(), 0);
    // Mode 2 does ask. The box text must match MessageText with the rig's second argument, and a
    // base URL with a trailing slash must still produce the same request line.
    AppRig r(2, 1);
    EXPECT_TRUE(check_is_newest_version(r.s, at(server.base() + "/")));
    EXPECT_EQ(r.host.boxes.at(0).text, MessageText(msg::NewVersion, 1));
    EXPECT_EQ(server.requestLine(), "GET /new/autoinstall/get_install_version.php?lang=tw&kind=manager HTTP/1.1");
}

TEST(VersionQuery, NothingListeningIsSwallowed) {
    uint16_t port;
    {
        TinyHttpServer gone(200, "V9.99");
        // The server is destroyed at the end of this block, so the query below connects to a port
        // nobody listens on any more.
        port = static_cast<uint16_t>(std::stoi(gone.base().substr(gone.base().rfind(':') + 1)));
    }
    AppRig r;
    EXPECT_FALSE(check_is_newest_version(r.s, at("http://127.0.0.1:" + std::to_string(port))));
    EXPECT_FALSE(check_is_newest_version(r.s, at("not a url at all")));
    EXPECT_FALSE(check_is_newest_version(r.s, at("file:///etc/hostname")));  // only http and https
    // An empty base URL also gives false and no box.
    EXPECT_FALSE(check_is_newest_version(r.s, at("")));
    EXPECT_TRUE(r.host.boxes.empty());
}

TEST(VersionQuery, OversizedAnswerIsNotAVersion) {
    // A 100 000-byte body. The test expects FetchPublishedVersion to return empty rather than
    // treat it as a version.
    TinyHttpServer server(200, std::string(100'000, 'V'));
    AppRig r;
    EXPECT_EQ(FetchPublishedVersion(at(server.base())), "");
    EXPECT_FALSE(check_is_newest_version(r.s, at(server.base())));
}

TEST(VersionQuery, FormCreateRunsTheQuery) {
    TinyHttpServer server(200, "V8.00");
    AppRig r;
    MainForm::Settings st;
    st.version = at(server.base());
    // FormCreate must make exactly one query and, because the published version differs, open
    // exactly one URL.
    MainForm form(r.s, {}, st);
    form.FormCreate();
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(r.host.urls.size(), 1u);
}

TEST(VersionQuery, RealTimeSilentServerCostsNoMoreThanTheTimeout) {
    TinyHttpServer server(200, "", /*silent=*/true);
    AppRig r;
    VersionCheckSettings cfg = at(server.base());
    // Against a server that never answers, the 300 ms total timeout must bound the call: at least
    // about 250 ms, and well under 2 s.
    cfg.totalTimeoutMs = 300;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(check_is_newest_version(r.s, cfg));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(s, 0.25);
    EXPECT_LT(s, 2.0);
}

TEST(Launch, RealTimeStartsDetachedWithoutShell) {
    namespace fs = std::filesystem;
    // The pid in the folder name keeps concurrent test runs apart.
    fs::path dir = fs::temp_directory_path() / ("vkm-launch-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path out = dir / "arg.txt";
    // The argument reaches the program as one word, shell characters intact.
    std::string arg = "http://x.invalid/?a=1&b=$(touch " + (dir / "pwned").string() + ");c";
    // The script is a fixed string, with sh as $0, arg as $1 and the output path as $2. arg
    // therefore reaches printf as data; if it were expanded by a shell, the $(touch ...) would
    // create pwned.
    ASSERT_TRUE(LaunchDetached("/bin/sh", {"-c", "printf %s \"$1\" > \"$2\"", "sh", arg, out.string()}));
    std::string got;
    // Waits up to 500 × 10 ms = 5 s, because the detached program may write its file after
    // LaunchDetached has returned.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream f(out);
        std::getline(f, got);
    }
    EXPECT_EQ(got, arg);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    // A program that cannot be found must be reported as false.
    EXPECT_FALSE(LaunchDetached("vkm-no-such-program-anywhere", {}));
    fs::remove_all(dir);
}
