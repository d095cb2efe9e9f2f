// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/options.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <arpa/inet.h>
#include <getopt.h>

namespace exporter {
namespace {

// Turns the command line into Options, checking a value before it is stored. parse_options walks
// the arguments with getopt_long and hands each one to a small parser; the first bad value ends
// the walk with one message on stderr, and fields set by earlier options stay set. The number
// parsers write their output only on success, so a refused value leaves the previous one in place.
// When an option is repeated, the later value wins. Help and version are only reported through the
// result, and printing them is left to the caller.
void usage_error(const char* format, const char* what)
{
    std::fprintf(stderr, "%s: ", kProgram);
    // `format` must consume exactly one string argument and write a literal percent sign as "%%",
    // as the message for the telemetry path does.
    std::fprintf(stderr, format, what);
    std::fprintf(stderr, " (see %s --help)\n", kProgram);
}

// A duration as Prometheus writes one: whole numbers each followed by a unit,
// the units from the largest down and each at most once ("1m30s", "500ms",
// "2h"). A bare number is milliseconds, as the flag always took.
bool parse_duration_ms(const char* text, long& value)
{
    struct Unit {
        std::string_view name;
        long ms;
    };
    // "ms" before "m", so that the longer name is tried first at each place.
    static constexpr std::array<Unit, 7> kUnits{{
        {"y", 365L * 24 * 3600 * 1000},
        {"w", 7L * 24 * 3600 * 1000},
        {"d", 24L * 3600 * 1000},
        {"h", 3600L * 1000},
        {"ms", 1},
        {"m", 60L * 1000},
        {"s", 1000},
    }};
    constexpr long kLimit = 100L * 365 * 24 * 3600 * 1000; // far beyond any accepted interval, and no overflow
    const std::string_view all(text);
    // Only digits, or nothing at all, take this branch, so strtol never meets a sign or a space
    // here. Empty text comes in just to be refused.
    if (all.empty() || all.find_first_not_of("0123456789") == std::string_view::npos) {
        // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE
        // would refuse a good number.
        errno = 0;
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (all.empty() || *end != '\0' || errno == ERANGE)
            return false;
        value = n;
        return true;
    }
    std::string_view rest = all;
    long total = 0;
    // "1m30s" takes 60000, then 1000, for a total of 90000. "30s1m" fails because 60000 is not
    // below 1000, and "1s1s" because the sizes are equal.
    long smallest = std::numeric_limits<long>::max(); // the last unit's size: the next must be smaller
    while (!rest.empty()) {
        // Zero digits means a unit without a number, and npos a number without a unit, as at the
        // end of "1m30". At most 12 digits keeps n below 10^12, so the loop that builds it cannot
        // overflow a 64-bit long.
        const std::size_t digits = rest.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string_view::npos || digits > 12)
            return false;
        long n = 0;
        for (const char c : rest.substr(0, digits))
            n = n * 10 + (c - '0');
        rest.remove_prefix(digits);
        const Unit* unit = nullptr;
        // The first match wins: after "500", the rest "ms" takes the factor 1 and is not read as
        // minutes with a stray "s" behind.
        for (const Unit& u : kUnits)
            if (rest.starts_with(u.name) && (u.name != "m" || !rest.starts_with("ms"))) {
                unit = &u;
                break;
            }
        // Dividing the limit avoids multiplying first and overflowing. For "y" the quotient is
        // 100, so "100y" gets past this test and "101y" does not.
        if (unit == nullptr || unit->ms >= smallest || n > kLimit / unit->ms)
            return false;
        smallest = unit->ms;
        // Both the old total and the product are at most kLimit, so the sum cannot overflow before
        // it is checked. "100y1s" passes the test for each unit and is stopped by this one.
        total += n * unit->ms;
        if (total > kLimit)
            return false;
        rest.remove_prefix(unit->name.size());
    }
    value = total;
    return true;
}

bool parse_interval(const char* text, long& value)
{
    long ms = 0;
    // A well-formed duration outside the limits fails just like malformed text, so the caller has
    // a single message for both.
    if (!parse_duration_ms(text, ms) || ms < kMinIntervalMs || ms > kMaxIntervalMs)
        return false;
    value = ms;
    return true;
}

// A port of 1..65535 in decimal, nothing else.
bool valid_port(const std::string& text)
{
    // The digit test rules out the signs and spaces strtol would accept, and five digits at most
    // make an overflow check needless. "65536" gets through here and fails the range below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long port = std::strtol(text.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

// Only paths the HTTP server matches as written: absolute, no spaces or
// query, and not the root (which would also answer every other path).
bool valid_path(const char* path)
{
    // The order matters: path[1] is read only once path[0] is known to be '/', so an empty string
    // is refused without reading past its end.
    if (path[0] != '/' || path[1] == '\0')
        return false;
    // Where char is signed, as on x86, bytes above 0x7f compare as negative and are refused along
    // with the control characters.
    for (const char* c = path; *c != '\0'; ++c)
        if (*c <= ' ' || *c == '?' || *c == '#' || *c == '%' || *c == 0x7f)
            return false;
    return true;
}

// A whole decimal number from `low` to `high`, nothing else.
bool parse_count(const char* text, long low, long high, long& value)
{
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // `end == text` catches text without a number, `*end` anything left after it, as in "2k", and
    // ERANGE a value that strtol clamped to the limits of long.
    if (end == text || *end != '\0' || errno == ERANGE || n < low || n > high)
        return false;
    value = n;
    return true;
}

// The options of the energy by cgroup; false after saying what is wrong.
bool parse_cgroup_option(int c, const char* text, Options& options)
{
    long n = 0;
    // `c` is the distance from kCgroups, so the cases rely on the order of the enum in
    // parse_options. `text` is null in case 0, whose option takes no argument. Giving a depth or a
    // maximum does not turn the cgroups on by itself.
    switch (c) {
    case 0:
        options.cgroups = true;
        return true;
    case 1:
        if (!parse_count(text, 0, kMaxCgroupDepth, n)) {
            usage_error("--cgroup.depth '%s' is not a whole number from 0 to 64", text);
            return false;
        }
        // The cast loses nothing, because the range check has already bounded n by
        // kMaxCgroupDepth.
        options.cgroup_depth = static_cast<int>(n);
        return true;
    default:
        if (!parse_count(text, 1, kMaxCgroups, n)) {
            usage_error("--cgroup.max '%s' is not a whole number from 1 to 1000000", text);
            return false;
        }
        options.cgroup_max = n;
        return true;
    }
}

} // namespace

std::optional<ListenAddress> parse_listen_address(const std::string& text)
{
    // The last colon splits host from port: "[::1]:9877" gives "[::1]" and "9877". A bare "::1"
    // gives ":" and the valid port "1", and is refused below for the colon left in its host.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || !valid_port(text.substr(colon + 1)))
        return std::nullopt;
    ListenAddress address{text.substr(0, colon), text.substr(colon + 1)};
    std::string& host = address.host;
    // The size test comes first because front() and back() need a non-empty string. The brackets
    // are dropped from the returned host, and "[]" fails because inet_pton accepts no empty
    // address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        // Needed only as inet_pton's output: the call serves as a syntax check, and the address is
        // returned as text.
        unsigned char bytes[16];
        if (inet_pton(AF_INET6, host.c_str(), bytes) != 1)
            return std::nullopt;
        return address;
    }
    // A name or an IPv4 address; an IPv6 address needs its brackets, so that
    // the port is never read from inside it.
    if (host.find_first_of("[]:") != std::string::npos)
        return std::nullopt;
    // An empty host passes, so ":9877" yields host "" with port "9877". A name is not looked up
    // here, so one that does not resolve is still accepted.
    for (const char c : host)
        if (c <= ' ' || c == 0x7f)
            return std::nullopt;
    return address;
}

// The first help, version or error met decides the result, and later arguments are not looked at:
// "-h --bogus" is help, "--bogus -h" an error. getopt_long keeps its state in globals, so two
// threads must not parse at once.
Parsed parse_options(int argc, char** argv, Options& options)
{
    // Codes from 1000 up cannot collide with the characters getopt_long returns for short options
    // or for its own errors. The cgroup codes must stay consecutive, since their offsets select
    // the case in parse_cgroup_option.
    enum : int { kListen = 1000, kPath, kTextfile, kInterval, kCgroups = 2000, kCgroupDepth, kCgroupMax };
    static const option kLong[] = {
        {"interface", required_argument, nullptr, 'i'},
        {"interval", required_argument, nullptr, kInterval},
        {"web.listen-address", required_argument, nullptr, kListen},
        {"web.telemetry-path", required_argument, nullptr, kPath},
        {"textfile", required_argument, nullptr, kTextfile},
        {"cgroups", no_argument, nullptr, kCgroups},
        {"cgroup.depth", required_argument, nullptr, kCgroupDepth},
        {"cgroup.max", required_argument, nullptr, kCgroupMax},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // With glibc, 0 rather than 1 also resets the scanner's hidden position, which may still point
    // into an earlier argv.
    optind = 0; // in-process callers parse more than once
    // getopt's own messages are turned off so that usage_error alone reports. The leading ':' in
    // the short options makes a missing argument return ':' instead of '?'.
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, ":i:hV", kLong, nullptr)) != -1) {
        switch (c) {
        case 'i':
            if (!run::parse_interface(optarg, options.interface)) {
                usage_error("unknown interface '%s' (auto, powercap, perf or msr)", optarg);
                return Parsed::error;
            }
            break;
        case kInterval:
            if (!parse_interval(optarg, options.interval_ms)) {
                usage_error("--interval '%s' is not a duration from 100ms to 1h (such as 1s, 500ms or 2m; a bare number "
                            "is milliseconds)",
                            optarg);
                return Parsed::error;
            }
            break;
        case kListen:
            // The parsed address is used only as a check. The option keeps the original text, so
            // whoever needs host and port has to parse it again.
            if (!parse_listen_address(optarg)) {
                usage_error("--web.listen-address '%s' is not ADDR:PORT (a host name, an IPv4 address, [IPv6] or "
                            "none, and a port from 1 to 65535)",
                            optarg);
                return Parsed::error;
            }
            options.listen_address = optarg;
            break;
        case kPath:
            if (!valid_path(optarg)) {
                usage_error("--web.telemetry-path '%s' is not an absolute path below / without spaces or '?', '#', '%%'",
                            optarg);
                return Parsed::error;
            }
            options.telemetry_path = optarg;
            break;
        case kTextfile:
            if (*optarg == '\0') {
                // usage_error always passes one string, so the "%s" is there to take the empty
                // one.
                usage_error("%s--textfile needs a file name", "");
                return Parsed::error;
            }
            options.textfile = optarg;
            break;
        case kCgroups:
        case kCgroupDepth:
        case kCgroupMax:
            if (!parse_cgroup_option(c - kCgroups, optarg, options))
                return Parsed::error;
            break;
        case 'h':
            return Parsed::help;
        case 'V':
            return Parsed::version;
        case ':':
            usage_error("option '%s' needs an argument", argv[optind - 1]);
            return Parsed::error;
        default:
            usage_error("unknown option '%s'", argv[optind - 1]);
            return Parsed::error;
        }
    }
    // glibc's getopt_long moves operands behind the options, so a stray word anywhere on the line
    // is found here, as is anything after "--".
    if (optind < argc) {
        usage_error("unexpected argument '%s'", argv[optind]);
        return Parsed::error;
    }
    return Parsed::serve;
}

void print_usage(std::FILE* out)
{
    // The two "%s" take kProgram, once for the usage line and once for the replay example. Ranges
    // and defaults are written out by hand, here and in the error messages, while the checks use
    // constants, so a changed limit must be changed in each place.
    std::fprintf(out,
                 "Usage: %s [OPTIONS]\n"
                 "Serve the energy of every processor package and domain as Prometheus metrics.\n"
                 "\n"
                 "  -i, --interface=IF             read the counters through IF: auto (the default:\n"
                 "                                 powercap, then perf, then msr), powercap, perf or msr\n"
                 "      --interval=DURATION        read every counter every DURATION: 1s (the default),\n"
                 "                                 500ms, 2m..., from 100ms to 1h; a bare number is ms\n"
                 "      --web.listen-address=ADDR:PORT\n"
                 "                                 listen on ADDR:PORT: a host name, an IPv4 address,\n"
                 "                                 [IPv6] or none for every IPv4 address (default\n"
                 "                                 127.0.0.1:9877)\n"
                 "      --web.telemetry-path=PATH  serve the metrics at PATH exactly (default /metrics);\n"
                 "                                 / is a page linking it, any other path 404\n"
                 "      --textfile=FILE            write the metrics to FILE at every interval, for\n"
                 "                                 node exporter's textfile collector; no HTTP\n"
                 "      --cgroups                  also serve each cgroup's share of the packages' energy,\n"
                 "                                 by its CPU time on their CPUs\n"
                 "      --cgroup.depth=N           count deeper cgroups in their ancestor N below the\n"
                 "                                 root (0 to 64; the default is 2; 0 is the root alone)\n"
                 "      --cgroup.max=N             at most N cgroups with series of their own, the rest\n"
                 "                                 as cgroup=\"other\" (1 to 1000000; the default is 1000)\n"
                 "  -h, --help                     print this help and exit\n"
                 "  -V, --version                  print the version and exit\n"
                 "\n"
                 "Domains: package, cores, gpu, dram, psys, whichever interface measured them.\n"
                 "SIGTERM or SIGINT ends it with status 0. Exit status: 2 for a usage error; 1 when\n"
                 "no interface measures, the address cannot be listened on, FILE cannot be written,\n"
                 "too few file descriptors are free (RLIMIT_NOFILE), or --cgroups finds no cgroup\n"
                 "CPU time to read.\n"
                 "On a machine without energy counters (a virtual machine), serve a shipped\n"
                 "server's: wattprobe-replay two-socket -- %s [OPTIONS]\n",
                 kProgram, kProgram);
}

} // namespace exporter
