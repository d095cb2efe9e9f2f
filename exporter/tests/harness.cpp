// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/tests/harness.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "common/argv.h"
#include "tests/support/fixture_mount.h"
#include "tests/support/laptop.h"
#include "tests/support/moved_counters.h"
#include "common/unique_fd.h"

namespace exporter_test {
namespace {

// Truncates any file already at the path, so it suits building the tree. Counters that a running
// exporter holds open go through write_counter() instead.
void write_file(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A made server's CPUs: package p holds CPUs p*per .. p*per+per-1.
void make_cpus(const fs::path& root, int packages, int cpus)
{
    // Integer division, so cpus has to be a multiple of packages and no smaller than it. With 32
    // CPUs in 16 packages per is 2, and CPU 5 becomes core 1 of package 2.
    const int per = cpus / packages;
    std::string cpuinfo;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        const fs::path dir = root / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
        write_file(dir / "physical_package_id", std::to_string(cpu / per) + "\n");
        write_file(dir / "core_id", std::to_string(cpu % per) + "\n");
        // One processor block is enough for the model. The CPU count and the topology are written
        // to sysfs for every CPU.
        if (cpu == 0)
            cpuinfo = "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 63\n"
                      "model name\t: Intel(R) Xeon(R) CPU E5-2699 v3 @ 2.30GHz\n\n";
    }
    write_file(root / "sys/devices/system/cpu/online", "0-" + std::to_string(cpus - 1) + "\n");
    write_file(root / "sys/devices/system/cpu/possible", "0-" + std::to_string(cpus - 1) + "\n");
    write_file(root / "proc/cpuinfo", cpuinfo);
}

} // namespace

// Each package adds three zones in a fixed order, so zone 3*p is its package zone, 3*p+1 its core
// zone and 3*p+2 its dram zone: the dram zone of package 1 is index 5. Tests pass these indexes to
// set(), hide() and the others.
Machine::Machine(std::uint64_t range_uj, int packages, int cpus) : root_(dir_.path()), range_uj_(range_uj)
{
    if (packages == 1)
        test_kit::merge_layers(test_kit::laptop_processor_layers(), root_);
    else
        make_cpus(root_, packages, cpus);
    for (int p = 0; p < packages; ++p) {
        char zone[32];
        // The directory counts packages in hex while the name file counts in decimal: package 10
        // is intel-rapl:a with the name package-10.
        std::snprintf(zone, sizeof zone, "intel-rapl:%x", static_cast<unsigned>(p));
        zones_.push_back({zone, "package-" + std::to_string(p), p, "package"});
        // Subzones lie inside their package's directory, as in intel-rapl:0/intel-rapl:0:0. The
        // name file says core, but the exporter's label for it is cores, hence the two strings.
        zones_.push_back({std::string(zone) + "/" + zone + ":0", "core", p, "cores"});
        zones_.push_back({std::string(zone) + "/" + zone + ":1", "dram", p, "dram"});
    }
    for (std::size_t i = 0; i < zones_.size(); ++i) {
        // Written before set(), because write_file() also makes the zone's directory, where
        // energy_uj goes.
        write_file(zone_file(i, "name"), zones_[i].name + "\n");
        write_file(zone_file(i, "max_energy_range_uj"), std::to_string(range_uj) + "\n");
        set(i, 0);
    }
}

std::string Machine::zone_file(std::size_t zone, const std::string& leaf) const
{
    // at() throws std::out_of_range for an index past the last zone, so a wrong index in a test
    // cannot reach some other file.
    return root_ + "/sys/class/powercap/intel-rapl/" + zones_.at(zone).dir + "/" + leaf;
}

void Machine::set(std::size_t zone, std::uint64_t uj) const
{
    write_counter(zone, std::to_string(uj) + "\n");
}

void Machine::set_range(std::size_t zone, std::uint64_t uj) const
{
    // Changes only the file: range_uj() goes on returning the value given to the constructor.
    std::ofstream(zone_file(zone, "max_energy_range_uj")) << uj << "\n";
}

void Machine::write_counter(std::size_t zone, const std::string& text) const
{
    // In place: the exporter keeps the file open and reads it again from its start.
    if (!test_kit::write_in_place(zone_file(zone, "energy_uj"), text))
        ADD_FAILURE() << "cannot write " << zone_file(zone, "energy_uj");
}

void Machine::hide(std::size_t zone) const
{
    if (!test_kit::empty_in_place(zone_file(zone, "energy_uj")))
        ADD_FAILURE() << "cannot empty " << zone_file(zone, "energy_uj");
}

void Machine::add_class_links() const
{
    const fs::path dir = fs::path(root_) / "sys/class/powercap";
    // The link target is relative, so it resolves beside the link wherever the tree is mounted.
    // The zone intel-rapl:0/intel-rapl:0:1 is linked as intel-rapl:0:1. A second call throws,
    // since the links exist by then.
    for (const Zone& zone : zones_)
        fs::create_directory_symlink("intel-rapl/" + zone.dir, dir / fs::path(zone.dir).filename());
}

Exporter::Exporter(const std::string& machine_root, const std::vector<std::string>& args,
                   const std::function<bool()>& prepare)
    : test_kit::Launched(WATTPROBE_EXPORTER_BIN, machine_root, args, {.prepare = prepare})
{
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int free_port()
{
    const common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets bind() choose. getsockname() then overwrites this address with the chosen port,
    // in network byte order. Nothing reserves the port once fd closes on return, so a caller
    // should bind it soon.
    sockaddr_in address = loopback();
    socklen_t length = sizeof address;
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

std::optional<std::string> http_get(int port, const std::string& path, std::string* error)
{
    const auto fail = [error](const std::string& why) -> std::optional<std::string> {
        if (error != nullptr)
            *error = why;
        return std::nullopt;
    };
    const common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(std::string("connect: ") + std::strerror(errno));
    // HTTP/1.0 without keep-alive makes the server close after its answer. The loop below relies
    // on that: it reads to the end of the connection and never looks at Content-Length.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return fail(std::string("send: ") + std::strerror(errno));
    std::string answer;
    char buffer[16384];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        // The 10 s apply to each wait for more bytes, not to the answer as a whole.
        if (::poll(&p, 1, 10000) != 1)
            return fail("no answer within 10 s");
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0)
            return fail(std::string("recv: ") + std::strerror(errno));
        if (n == 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t body = answer.find("\r\n\r\n");
    // Both literals are 12 characters long, up to the end of the status code. An answer shorter
    // than that compares unequal and is reported as a failure.
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0 && answer.compare(0, 12, "HTTP/1.0 200") != 0)
        return fail("answer: " + answer.substr(0, answer.find('\r')));
    if (body == std::string::npos)
        return fail("answer without a body");
    return answer.substr(body + 4);
}

std::optional<std::string> Answer::header(const std::string& name) const
{
    std::size_t at = 0;
    while (at < headers.size()) {
        const std::size_t end = headers.find("\r\n", at);
        const std::string line = headers.substr(at, end - at);
        at = end == std::string::npos ? headers.size() : end + 2;
        const std::size_t colon = line.find(':');
        // Comparing the colon's position with the name's length first means only a whole name can
        // match: for Content-Length the colon must be at 14, and Content-Type has it at 12. A line
        // without a colon gives npos and is passed over.
        if (colon == name.size() && ::strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
            // A header that is present but empty gives an empty string, which callers can tell
            // from the nullopt of an absent one.
            const std::size_t value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return std::nullopt;
}

Client::Client(int port, int family)
{
    fd_ = common::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(static_cast<std::uint16_t>(port));
    six.sin6_addr = in6addr_loopback;
    const sockaddr_in four = loopback(port);
    const bool connected = family == AF_INET6
                               ? ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&six), sizeof six) == 0
                               : ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&four), sizeof four) == 0;
    if (!fd_.valid() || !connected)
        error_ = std::string("connect: ") + std::strerror(errno);
}

bool Client::send(const std::string& bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into a false return; SIGPIPE would end the
    // whole test program. A partial write counts as failure too.
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Does one wait and one recv, so callers loop until they have what they need. The deadline is a
// point in time, so all rounds of a loop share one limit.
bool Client::fill(std::chrono::steady_clock::time_point until, std::string* why)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    // The check for zero or less must come before poll(), which takes a negative timeout as no
    // limit at all.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        if (why != nullptr)
            *why = "no answer in time";
        return false;
    }
    char chunk[16384];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
        // ended_within() compares against this exact text, so the two must change together.
        if (why != nullptr)
            *why = n == 0 ? "the connection ended" : std::string("recv: ") + std::strerror(errno);
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Takes just one answer off the front of buffer_ and leaves later bytes for the next call, which
// is how pipelined answers come apart. If the limit passes during the body, the headers are
// already gone from buffer_, so the client should not be read again.
std::optional<Answer> Client::read(bool head, int limit_ms, std::string* why)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(until, why))
            return std::nullopt;
    Answer answer;
    const std::size_t first = buffer_.find("\r\n");
    answer.status = buffer_.substr(0, first);
    // Keeps the last header's line end. For a 15-character status line followed by "A: b", first
    // is 15 and end is 21, so 6 characters are taken from 17 on, and 25 are erased below.
    answer.headers = buffer_.substr(first + 2, end + 2 - (first + 2));
    buffer_.erase(0, end + 4);
    const std::optional<std::string> length = answer.header("Content-Length");
    // Must come before the length is used: an answer to HEAD names the size of a body that is not
    // sent, and waiting for it would swallow the next answer.
    if (head)
        return answer;
    if (!length) {
        // No length: the body runs to the end of the connection.
        while (fill(until, nullptr)) {
        }
        answer.body = std::exchange(buffer_, {});
        return answer;
    }
    const std::size_t size = std::stoul(*length);
    while (buffer_.size() < size)
        if (!fill(until, why))
            return std::nullopt;
    answer.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return answer;
}

// Bytes that arrive meanwhile stay in buffer_ and do not change the result. Only an orderly end
// gives true; a reset or the time limit gives false, so expecting false on a kept connection costs
// the full limit.
bool Client::ended_within(int limit_ms)
{
    std::string why;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (fill(until, &why)) {
    }
    return why == "the connection ended";
}

std::string request(const std::string& target, const std::string& extra, const char* method)
{
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::optional<std::string> scrape_when_up(int port, const std::string& path, int limit_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        // Tried before the clock is checked, so there is at least one attempt even with a limit of
        // 0.
        if (auto text = http_get(port, path))
            return text;
        if (std::chrono::steady_clock::now() > until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Scraper::scrape()
{
    std::string error;
    auto text = http_get(port_, "/metrics", &error);
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(text) << error;
    return text.value_or("");
}

std::string Scraper::settle()
{
    // With 7 samples seen here, the loop returns the first text showing 9 or more. It gives up
    // after 500 rounds, at least 10 s.
    const double seen = value(scrape(), "wattprobe_samples_total").value_or(0);
    for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string text = scrape();
        if (value(text, "wattprobe_samples_total").value_or(0) >= seen + 2)
            return text;
    }
    ADD_FAILURE() << "the sampler stopped";
    return {};
}

double Scraper::energy(const std::string& text, const Zone& zone) const
{
    // An energy total is not negative, so -1 marks a missing series and cannot be taken for a
    // counter at 0.
    return value(text, series("wattprobe_energy_joules_total", zone.package, zone.domain)).value_or(-1);
}

double Scraper::up(const std::string& text, const Zone& zone) const
{
    return value(text, series("wattprobe_domain_up", zone.package, zone.domain)).value_or(-1);
}

std::string gunzip(const std::string& packed)
{
    z_stream stream{};
    // 15 is the largest window; adding 16 makes zlib accept the gzip format only.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return "(inflateInit2 failed)";
    // 4 MiB is the most text this can return. Anything longer, like a stream cut short, does not
    // reach Z_STREAM_END and comes back as the inflate message.
    std::string out(1 << 22, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : "(inflate: " + std::to_string(result) + ")";
}

namespace {

std::size_t count_descriptors(pid_t pid, bool sockets_only)
{
    std::error_code error;
    std::size_t n = 0;
    // The error_code forms keep a process that exits meanwhile from throwing; the count so far is
    // returned, 0 if the directory could not be opened.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        // Separate from error, so a descriptor closed between listing and reading is merely not
        // counted as a socket and the loop goes on.
        std::error_code unread;
        if (!sockets_only || fs::read_symlink(it->path(), unread).string().starts_with("socket:"))
            ++n;
    }
    return n;
}

} // namespace

std::size_t open_descriptors(pid_t pid)
{
    return count_descriptors(pid, false);
}

std::size_t open_sockets(pid_t pid)
{
    return count_descriptors(pid, true);
}

long status_field(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

NodeExporter::NodeExporter(const std::string& machine_root, int port)
{
    std::vector<std::string> argv{kPath, "--path.sysfs=" + machine_root + "/sys", "--collector.disable-defaults",
                                  "--collector.rapl", "--web.listen-address=127.0.0.1:" + std::to_string(port)};
    // Built before the fork, so the child allocates nothing: another thread might have held the
    // heap's lock at that moment.
    std::vector<char*> args = common::argv_of(argv);
    // Empties the stdio buffers so that the child does not inherit a copy of pending output.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
            std::_Exit(126);
        ::execv(kPath, args.data());
        // Reached only when execv fails. _Exit skips the exit handlers and static destructors
        // copied from the test program.
        std::_Exit(127);
    }
}

NodeExporter::~NodeExporter()
{
    // The check matters after a failed fork: kill() with -1 would signal every process it may.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<double> value(const std::string& text, const std::string& series)
{
    // The newline ties the match to the start of a line, so HELP and TYPE lines do not match, and
    // the space ends the name, so a longer name does not either.
    const std::string line = "\n" + series + " ";
    const std::size_t at = ("\n" + text).find(line);
    if (at == std::string::npos)
        return std::nullopt;
    // at counts in the text with a newline put in front, hence the minus 1. For series a in "a 5",
    // at is 0 and line has 3 characters, so parsing starts at offset 2, the 5.
    return std::strtod(text.c_str() + at + line.size() - 1, nullptr);
}

std::string series(const char* metric, int package, const std::string& domain)
{
    // value() compares text, so the label order and quoting must be exactly what the exporter
    // prints.
    return std::string(metric) + "{domain=\"" + domain + "\",package=\"" + std::to_string(package) + "\"}";
}

} // namespace exporter_test
