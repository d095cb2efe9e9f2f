// SPDX-License-Identifier: GPL-2.0-or-later
// The built wattprobe-exporter's HTTP as Prometheus and its exporters speak
// it: idle connections held by another user, HEAD, pipelining, the
// absolute form, gzip by q-value, the exact metrics path and the landing
// page, keep-alive, and the listen addresses and intervals it takes.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "exporter/tests/harness.h"
#include "tests/support/skip.h"

namespace {

using namespace exporter_test;
using namespace std::chrono_literals;

constexpr std::uint64_t kRange = 262143328850; // a Kaby Lake package's range, in µJ

// The exporter under test is built as this test is.
#if defined(__SANITIZE_THREAD__)
constexpr long kSanitizerMemoryFactor = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long kSanitizerMemoryFactor = 2;
#else
constexpr long kSanitizerMemoryFactor = 1;
#endif
#else
constexpr long kSanitizerMemoryFactor = 1;
#endif

class ExporterHttp : public ::testing::Test {
protected:
    void SetUp() override { WATTPROBE_REQUIRE_MOUNT_NAMESPACE(); }

    // An exporter on a free port of 127.0.0.1 with `args` besides, up and
    // answering; `prepare` runs in its process before it starts.
    void start(std::vector<std::string> args = {}, const std::function<bool()>& prepare = {})
    {
        port_ = free_port();
        args.insert(args.begin(), {"--web.listen-address", "127.0.0.1:" + std::to_string(port_)});
        exporter_.emplace(machine_.root(), args, prepare);
        const std::string path = telemetry_path(args);
        ASSERT_TRUE(scrape_when_up(port_, path)) << exporter_->err();
    }
    static std::string telemetry_path(const std::vector<std::string>& args)
    {
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--web.telemetry-path")
                return args[i + 1];
        return "/metrics";
    }

    Machine machine_{kRange};
    int port_ = 0;
    std::optional<Exporter> exporter_;
};

bool is_metrics(const std::string& body)
{
    return body.rfind("# HELP ", 0) == 0 && body.find("\nwattprobe_samples_total ") != std::string::npos;
}

// `count` connections to 127.0.0.1:port, opened by another user (nobody,
// 65534) in a child and held without a byte sent, until destroyed.
class IdleConnections {
public:
    IdleConnections(int port, int count)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            error_ = std::string("pipe2: ") + std::strerror(errno);
            return;
        }
        common::UniqueFd reader(ends[0]), writer(ends[1]);
        const sockaddr_in address = loopback(port);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on; one byte says how it went.
            const rlimit limit{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
            char said = 'k';
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                said = 'u';
            for (int i = 0; said == 'k' && i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                    said = 'c';
            }
            if (::write(writer.get(), &said, 1) != 1 || said != 'k')
                ::_exit(1);
            for (;;)
                ::pause();
        }
        if (pid_ < 0) {
            error_ = std::string("fork: ") + std::strerror(errno);
            return;
        }
        writer.reset();
        pollfd p{reader.get(), POLLIN, 0};
        char said = 0;
        if (::poll(&p, 1, 60000) != 1 || ::read(reader.get(), &said, 1) != 1)
            error_ = "the holder of the connections did not answer within 60 s";
        else if (said == 'u')
            error_ = "the holder could not become user 65534";
        else if (said == 'c')
            error_ = "the holder could not open its connections";
    }
    ~IdleConnections()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string error_;
};

// A local user who holds connections open and sends nothing must not keep
// Prometheus from scraping: each scrape on a new connection is answered
// within a second, and the exporter gains no thread and little memory.
TEST_F(ExporterHttp, IdleConnectionsOfAnotherUserLeaveScrapesAnsweredWithinASecond)
{
    if (::geteuid() != 0)
        WATTPROBE_SKIP() << "needs root to hold connections as another user (65534)";
    start();
    const long threads = status_field(exporter_->pid(), "Threads");
    const long rss_kib = status_field(exporter_->pid(), "VmRSS");
    for (const int count : {2, 1000}) {
        SCOPED_TRACE(std::to_string(count) + " idle connections");
        const IdleConnections idle(port_, count);
        ASSERT_EQ(idle.error(), "");
        // Accepted, not only queued by the kernel: the server holds each one.
        // Sockets only (the sampler opens and closes the counters' files), and
        // all but the listening one: a scrape's connection may still be
        // closing when the holder's come.
        std::size_t held = 0;
        for (int i = 0; i < 1500 && held < static_cast<std::size_t>(count); ++i) {
            const std::size_t now = open_sockets(exporter_->pid());
            held = now > 1 ? now - 1 : 0;
            if (held < static_cast<std::size_t>(count))
                std::this_thread::sleep_for(20ms);
        }
        ASSERT_GE(held, static_cast<std::size_t>(count)) << "the server did not accept every connection";
        for (int scrape = 0; scrape < 5; ++scrape) {
            const auto begin = std::chrono::steady_clock::now();
            Client client(port_);
            ASSERT_EQ(client.error(), "");
            ASSERT_TRUE(client.send(request("/metrics")));
            std::string why;
            const std::optional<Answer> answer = client.read(false, 1000, &why);
            const auto took = std::chrono::steady_clock::now() - begin;
            ASSERT_TRUE(answer) << "scrape " << scrape << ": " << why;
            EXPECT_EQ(answer->status, "HTTP/1.1 200 OK");
            EXPECT_TRUE(is_metrics(answer->body)) << answer->body;
            EXPECT_LT(took, 1s);
        }
        EXPECT_EQ(status_field(exporter_->pid(), "Threads"), threads);
        // Each held connection costs at most its request memory (16 KiB) and
        // the kernel's share; twice that under ThreadSanitizer, whose shadow
        // memory follows all the exporter touches.
        const long grown = status_field(exporter_->pid(), "VmRSS") - rss_kib;
        EXPECT_LT(grown, count * 32L * kSanitizerMemoryFactor + 4096);
        std::printf("%d idle connections: %zu sockets more, %ld threads, RSS %+ld KiB\n", count, held,
                    status_field(exporter_->pid(), "Threads"), grown);
    }
    EXPECT_TRUE(exporter_->running()) << exporter_->err();
}

// Under a descriptor limit it cannot raise, the server holds fewer
// connections rather than take the descriptors the sampler opens at each
// sample: many more connections held than the limit leave a spare margin.
TEST_F(ExporterHttp, HeldConnectionsLeaveDescriptorsForTheSamplerUnderALowLimit)
{
    if (::geteuid() != 0)
        WATTPROBE_SKIP() << "needs root to hold connections as another user (65534)";
    constexpr rlim_t kLimit = 160;
    start({}, [] {
        const rlimit low{kLimit, kLimit};
        return ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    });
    const IdleConnections idle(port_, 400);
    ASSERT_EQ(idle.error(), "");
    std::size_t most = 0;
    for (int i = 0; i < 100; ++i) { // two seconds: the server accepts what it will
        most = std::max(most, open_descriptors(exporter_->pid()));
        std::this_thread::sleep_for(20ms);
    }
    // The exporter keeps twice its 16 spare descriptors from the server; the
    // server's own epoll and wake-up descriptors and a sample's open files take a few.
    EXPECT_LE(most, kLimit - 16) << "the server took the descriptors the sampler needs";
    EXPECT_GT(most, 50u) << "the server held hardly any connections";
    EXPECT_TRUE(exporter_->running()) << exporter_->err();
}

// One request on a connection of its own, and its answer.
std::optional<Answer> exchange(int port, const std::string& bytes, std::string& why)
{
    Client client(port);
    if (!client.error().empty()) {
        why = client.error();
        return std::nullopt;
    }
    if (!client.send(bytes)) {
        why = "send failed";
        return std::nullopt;
    }
    return client.read(false, 10000, &why);
}

// Each target on a connection of its own: the metrics path exactly (case,
// no prefix, no pattern), also in the absolute form a proxy sends, the
// landing page at "/", and 404 for the rest.
TEST_F(ExporterHttp, TheMetricsPathMatchesExactlyAndRootIsALandingPage)
{
    start();
    const std::string absolute = "http://127.0.0.1:" + std::to_string(port_);
    struct Case {
        std::string target;
        const char* status;
        const char* type; // the answer's Content-Type, from its start
    };
    const Case cases[] = {
        {"/metrics", "HTTP/1.1 200 OK", "text/plain; version=0.0.4"},
        {absolute + "/metrics", "HTTP/1.1 200 OK", "text/plain; version=0.0.4"},
        {"/metrics?x=1", "HTTP/1.1 200 OK", "text/plain; version=0.0.4"},
        {"/Metrics", "HTTP/1.1 404 Not Found", "text/plain"},
        {"/metricsfoo", "HTTP/1.1 404 Not Found", "text/plain"},
        {"/metrics/x", "HTTP/1.1 404 Not Found", "text/plain"},
        {"/metrics/", "HTTP/1.1 404 Not Found", "text/plain"},
        {"//metrics", "HTTP/1.1 404 Not Found", "text/plain"},
        {absolute + "/metricsfoo", "HTTP/1.1 404 Not Found", "text/plain"},
        {"/energy", "HTTP/1.1 404 Not Found", "text/plain"},
        {"/", "HTTP/1.1 200 OK", "text/html"},
        {absolute, "HTTP/1.1 200 OK", "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::string why;
        const std::optional<Answer> answer = exchange(port_, request(c.target), why);
        if (!answer) {
            ADD_FAILURE() << "no answer: " << why;
            continue;
        }
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->header("Content-Type").value_or("").rfind(c.type, 0), 0) << answer->headers;
        if (std::string(c.type) == "text/html") {
            EXPECT_NE(answer->body.find("<a href=\"/metrics\">"), std::string::npos) << answer->body;
        } else if (std::string(c.status).ends_with("200 OK")) {
            EXPECT_TRUE(is_metrics(answer->body)) << answer->body;
        }
    }
}

// Requests sent at once on one connection are all answered, in order, and
// the connection is kept.
TEST_F(ExporterHttp, PipelinedRequestsAreAllAnsweredInOrder)
{
    start();
    Client client(port_);
    ASSERT_EQ(client.error(), "");
    ASSERT_TRUE(client.send(request("/metrics") + request("/nothing") + request("/") + request("/metrics")));
    for (const char* status : {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}) {
        std::string why;
        const std::optional<Answer> answer = client.read(false, 10000, &why);
        ASSERT_TRUE(answer) << why;
        EXPECT_EQ(answer->status, status);
        EXPECT_EQ(answer->header("Connection"), std::nullopt) << "a kept connection says nothing of it";
    }
    EXPECT_FALSE(client.ended_within(200)) << "HTTP/1.1 keeps the connection";
}

// A path that holds what a pattern would read as an alternative or a
// wildcard is only itself.
TEST_F(ExporterHttp, ATelemetryPathLikeAPatternIsOnlyItself)
{
    start({"--web.telemetry-path", "/a|/"});
    Client client(port_);
    ASSERT_EQ(client.error(), "");
    const std::pair<const char*, const char*> cases[] = {
        {"/a|/", "HTTP/1.1 200 OK"}, {"/", "HTTP/1.1 200 OK"},  {"/a", "HTTP/1.1 404 Not Found"},
        {"/x", "HTTP/1.1 404 Not Found"}, {"/metrics", "HTTP/1.1 404 Not Found"},
    };
    for (const auto& [target, status] : cases) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(client.send(request(target)));
        const std::optional<Answer> answer = client.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status);
        if (std::string(target) == "/a|/") {
            EXPECT_TRUE(is_metrics(answer->body)) << answer->body;
        }
        if (std::string(target) == "/") {
            EXPECT_FALSE(is_metrics(answer->body)) << "the landing page, not the metrics";
            EXPECT_NE(answer->body.find("<a href=\"/a|/\">"), std::string::npos) << answer->body;
        }
    }
}

// HEAD is GET's status and headers without a body: the next answer on the
// connection starts right after them.
TEST_F(ExporterHttp, HeadIsGetWithoutTheBody)
{
    start();
    Client client(port_);
    ASSERT_EQ(client.error(), "");
    ASSERT_TRUE(client.send(request("/metrics", "", "HEAD") + request("/", "", "HEAD") +
                            request("/nothing", "", "HEAD") + request("/metrics")));
    for (const char* status : {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"}) {
        const std::optional<Answer> head = client.read(true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, status);
        EXPECT_GT(std::stol(head->header("Content-Length").value_or("0")), 0) << head->headers;
    }
    const std::optional<Answer> get = client.read();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, "HTTP/1.1 200 OK") << "a HEAD answer carried a body";
    EXPECT_TRUE(is_metrics(get->body)) << get->body;
}

TEST_F(ExporterHttp, OtherMethodsAreRefusedWithWhatIsAllowed)
{
    start();
    Client client(port_);
    ASSERT_EQ(client.error(), "");
    ASSERT_TRUE(client.send(request("/metrics", "Content-Length: 5\r\n", "POST") + "hello" + request("/metrics")));
    const std::optional<Answer> post = client.read();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(post->header("Allow"), "GET, HEAD");
    const std::optional<Answer> get = client.read();
    ASSERT_TRUE(get) << "the body of the refused request was read as a request";
    EXPECT_TRUE(is_metrics(get->body));
}

// An answer after which the server closes says "Connection: close": the
// client's own close, and HTTP/1.0 without keep-alive.
TEST_F(ExporterHttp, AnAnswerFollowedByACloseSaysSo)
{
    start();
    const std::pair<std::string, const char*> cases[] = {
        {request("/metrics", "Connection: close\r\n"), "HTTP/1.1 close"},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0"},
        {request("/nothing", "Connection: close\r\n"), "a 404, HTTP/1.1 close"},
    };
    for (const auto& [bytes, what] : cases) {
        SCOPED_TRACE(what);
        Client client(port_);
        ASSERT_EQ(client.error(), "");
        ASSERT_TRUE(client.send(bytes));
        const std::optional<Answer> answer = client.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->header("Connection"), "close") << answer->status << "\n" << answer->headers;
        EXPECT_TRUE(client.ended_within(5000));
    }
}

TEST_F(ExporterHttp, GzipOnlyWhenAcceptEncodingAcceptsIt)
{
    start();
    const std::pair<const char*, bool> cases[] = {
        {"gzip", true},
        {"gzip, deflate", true},
        {"*", true},
        {"gzip;q=0", false},
        {"gzip;q=0.0, deflate", false},
        {"*;q=0", false},
        {"identity", false},
        {"deflate", false},
        {nullptr, false},
    };
    for (const auto& [accepted, gzipped] : cases) {
        SCOPED_TRACE(accepted == nullptr ? "(none)" : accepted);
        std::string why;
        const std::optional<Answer> answer = exchange(
            port_, request("/metrics", accepted ? std::string("Accept-Encoding: ") + accepted + "\r\n" : ""), why);
        ASSERT_TRUE(answer) << why;
        EXPECT_EQ(answer->status, "HTTP/1.1 200 OK");
        EXPECT_EQ(answer->header("Vary"), "Accept-Encoding");
        if (gzipped) {
            EXPECT_EQ(answer->header("Content-Encoding"), "gzip");
            EXPECT_TRUE(is_metrics(gunzip(answer->body))) << gunzip(answer->body);
        } else {
            EXPECT_EQ(answer->header("Content-Encoding"), std::nullopt);
            EXPECT_TRUE(is_metrics(answer->body)) << answer->body.substr(0, 64);
        }
    }
}

// Scrapes as Prometheus makes them, one after another over one connection.
TEST_F(ExporterHttp, TwoThousandScrapesOverOneKeptConnection)
{
    start();
    Client client(port_);
    ASSERT_EQ(client.error(), "");
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(client.send(request("/metrics", "Accept-Encoding: gzip\r\n"))) << "scrape " << i;
        std::string why;
        const std::optional<Answer> answer = client.read(false, 10000, &why);
        ASSERT_TRUE(answer) << "scrape " << i << ": " << why;
        ASSERT_EQ(answer->status, "HTTP/1.1 200 OK") << "scrape " << i;
        ASSERT_EQ(answer->header("Connection"), std::nullopt) << "scrape " << i;
    }
    EXPECT_FALSE(client.ended_within(100));
}

// Durations as Prometheus writes them: the exporter starts and samples.
TEST_F(ExporterHttp, IntervalsAsDurations)
{
    for (const char* interval : {"1s", "500ms", "2m"}) {
        SCOPED_TRACE(interval);
        start({std::string("--interval=") + interval});
        const std::optional<std::string> text = http_get(port_, "/metrics");
        ASSERT_TRUE(text);
        EXPECT_GE(value(*text, "wattprobe_samples_total").value_or(0), 1) << *text;
        if (std::string(interval) != "2m") {
            EXPECT_GE(value(Scraper(port_).settle(), "wattprobe_samples_total").value_or(0), 3);
        }
        EXPECT_EQ(exporter_->stop(SIGTERM), 0) << exporter_->err();
    }
}

// A name is looked up; one that is not found is said, with status 1.
TEST_F(ExporterHttp, AHostNameIsLookedUp)
{
    const int port = free_port();
    const std::string where = "localhost:" + std::to_string(port);
    Exporter named(machine_.root(), {"--web.listen-address", where});
    const auto text = scrape_when_up(port);
    ASSERT_TRUE(text) << named.err();
    EXPECT_TRUE(is_metrics(*text));
    EXPECT_EQ(named.stop(SIGTERM), 0) << named.err();

    const std::string unknown = "no-such-host.invalid:" + std::to_string(port);
    Exporter lost(machine_.root(), {"--web.listen-address", unknown});
    EXPECT_EQ(lost.wait_for(30s), 1);
    const std::string err = lost.err();
    EXPECT_EQ(err.rfind("wattprobe-exporter: cannot listen on " + unknown + ": ", 0), 0) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// "" when this machine can listen on [::1]; otherwise why not.
std::string ipv6_loopback_refusal()
{
    const common::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::strerror(errno);
    return "";
}

// [::1] is served where the machine has IPv6, and refused with the
// system's reason where it has not.
TEST_F(ExporterHttp, IPv6LoopbackIsServedOrRefusedWithTheReason)
{
    const int port = free_port();
    const std::string where = "[::1]:" + std::to_string(port);
    Exporter exporter(machine_.root(), {"--web.listen-address", where});
    const std::string refusal = ipv6_loopback_refusal();
    if (!refusal.empty()) {
        EXPECT_EQ(exporter.wait_for(30s), 1);
        EXPECT_EQ(exporter.err(), "wattprobe-exporter: cannot listen on " + where + ": " + refusal + "\n");
        return;
    }
    std::optional<Answer> answer;
    for (int i = 0; i < 500 && !answer; ++i) {
        Client client(port, AF_INET6);
        if (client.error().empty() && client.send(request("/metrics")))
            answer = client.read();
        if (!answer)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(answer) << exporter.err();
    EXPECT_EQ(answer->status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(is_metrics(answer->body));
    EXPECT_NE(Client(port, AF_INET).error(), "") << "IPv6 only: 127.0.0.1 is not served";
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
}

} // namespace
