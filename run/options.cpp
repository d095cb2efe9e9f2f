// SPDX-License-Identifier: GPL-2.0-or-later
#include "run/options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>

#include "run/report.h"
#include "common/version.h"

namespace run {
namespace {

// Turns the argument vector into an Options value and a Parsed verdict, and holds the usage and
// version text. parse_options walks the options with getopt_long and passes their arguments to
// small checkers, which write their result only when the text is accepted. What follows the
// options becomes the command to measure. A bad option or a missing command prints a message
// through usage_error and returns Parsed::error; help and version only return their verdict, with
// the printing left to the caller.
constexpr const char* kProgram = "wattprobe-run";
constexpr int kShareOption = 256; // past every character: no short form
// 86400000 ms, one day; the message for -I spells the figure out, so the two change together, as
// do kMaxRepeat and the message for -r.
constexpr long kMaxIntervalMs = 24L * 3600 * 1000;
constexpr long kMaxRepeat = 1000000;

// The format must hold exactly one %s, which takes `what`; a message with nothing to insert starts
// with %s and passes an empty string. User text goes in only through `what`, so a percent sign in
// it is printed as it is.
void usage_error(const char* format, const char* what)
{
    std::fprintf(stderr, "%s: ", kProgram);
    std::fprintf(stderr, format, what);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", kProgram);
}

// A whole decimal number in 1..max.
bool parse_count(const char* text, long max, long& value)
{
    // strtol sets errno on overflow but never clears it: an ERANGE left from an earlier call would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // No digits leave end at text ("" or "abc"), trailing characters leave it short of the
    // terminator ("10ms"). Leading blanks and a plus sign pass, as strtol skips them.
    if (end == text || *end != '\0' || errno == ERANGE || n < 1 || n > max)
        return false;
    value = n;
    return true;
}

// A format's name as the report's table has it.
bool pick_format(const char* text, Options& options)
{
    for (const FormatEntry& entry : kFormats)
        if (entry.name == text) {
            options.format = entry.format;
            // Put back to the comma, so that -x ';' followed by -x csv does not keep the
            // semicolon.
            options.separator = ',';
            return true;
        }
    return false;
}

// One character that can stand between CSV fields, as perf stat's -x
// takes it. Letters, digits, quotes, the signs and point of a number and the
// underscore of the header's names would run into the fields.
bool separates(const char* text)
{
    // Unsigned, since isalnum is undefined for negative values; a byte from 0x80 up then fails the
    // range check below.
    const auto c = static_cast<unsigned char>(text[0]);
    if (text[0] == '\0' || text[1] != '\0')
        return false;
    // Tab is 0x09, below the printable range tested next, so it has to be let through first.
    if (c == '\t')
        return true;
    return c >= 0x20 && c < 0x7F && std::isalnum(c) == 0 && std::strchr("\"'.-+_", c) == nullptr;
}

// "text, csv or json", from the table.
std::string format_names()
{
    std::string names;
    for (std::size_t i = 0; i < kFormats.size(); ++i) {
        // With three names, the second gets ", " before it and the third, where i + 1 is 3, gets "
        // or ".
        if (i > 0)
            names += i + 1 == kFormats.size() ? " or " : ", ";
        names += kFormats[i].name;
    }
    return names;
}

} // namespace

// A later option overrides an earlier one. Parsing stops at the first help, version or error, so
// what follows is not checked and options may be partly filled by then; help and version need no
// command.
Parsed parse_options(int argc, char** argv, Options& options)
{
    // Each long option with a short form returns that form's letter, so both reach the same case
    // below. The row of nulls ends the table for getopt_long.
    static const option kLong[] = {
        {"interface", required_argument, nullptr, 'i'}, {"interval", required_argument, nullptr, 'I'},
        {"repeat", required_argument, nullptr, 'r'},    {"format", required_argument, nullptr, 'x'},
        {"output", required_argument, nullptr, 'o'},    {"help", no_argument, nullptr, 'h'},
        {"json", no_argument, nullptr, 'j'},            {"version", no_argument, nullptr, 'V'},
        // Long only: to perf stat's users -a is system-wide.
        {"share", no_argument, nullptr, kShareOption},  {nullptr, 0, nullptr, 0},
    };
    // In-process callers run this more than once: 0 restarts getopt fully.
    optind = 0;
    // Silences getopt's own messages; the ':' and default cases report through usage_error
    // instead.
    opterr = 0;
    int c = 0;
    // The leading '+' stops at the first word that is no option, so in "-r 3 ls -l" the -l stays
    // with ls. The ':' after it makes a missing argument return ':' rather than '?'.
    while ((c = getopt_long(argc, argv, "+:i:I:r:x:o:jhV", kLong, nullptr)) != -1) {
        switch (c) {
        case 'i':
            if (!parse_interface(optarg, options.interface)) {
                usage_error("unknown interface '%s' (auto, powercap, perf or msr)", optarg);
                return Parsed::error;
            }
            break;
        case 'I':
            if (!parse_count(optarg, kMaxIntervalMs, options.interval_ms)) {
                usage_error("interval '%s' is not a whole number of milliseconds from 1 to 86400000", optarg);
                return Parsed::error;
            }
            break;
        case 'r':
            if (!parse_count(optarg, kMaxRepeat, options.repeat)) {
                usage_error("repeat count '%s' is not a whole number from 1 to 1000000", optarg);
                return Parsed::error;
            }
            // Tells an explicit -r 1 from no -r at all.
            options.repeat_given = true;
            break;
        case 'x':
            // Format names go first, then a single separator character; what is left is either one
            // unfit character or an unknown name, each with its own message.
            if (pick_format(optarg, options))
                break;
            if (separates(optarg)) {
                options.format = Format::csv;
                options.separator = optarg[0];
                break;
            }
            // An empty argument or a character of several bytes does not have length 1 and is
            // reported as an unknown format.
            if (std::strlen(optarg) == 1) {
                usage_error("'%s' cannot separate CSV fields: letters, digits, quotes, '.', '-', '+' and '_' appear "
                            "in them",
                            optarg);
                return Parsed::error;
            }
            usage_error("%s", ("unknown format '" + std::string(optarg) + "' (" + format_names() + ")").c_str());
            return Parsed::error;
        case 'j':
            options.format = Format::json;
            break;
        case 'o':
            if (*optarg == '\0') {
                usage_error("%san empty output file name", "");
                return Parsed::error;
            }
            options.output = optarg;
            break;
        case kShareOption:
            options.share = true;
            break;
        case 'h':
            return Parsed::help;
        case 'V':
            return Parsed::version;
        case ':':
            // getopt has already moved optind past the option, so the word before it is the one
            // lacking its argument.
            usage_error("option '%s' needs an argument", argv[optind - 1]);
            return Parsed::error;
        // For an unknown long option optopt is 0 and optind is already past it, so the whole word
        // is shown. Inside a cluster of short options optind may not have moved yet, hence the
        // name built from optopt.
        default: {
            // A short option is named by itself: "-qx" is not the option.
            const std::string named = optopt != 0 ? std::string{'-', static_cast<char>(optopt)} : argv[optind - 1];
            // perf stat's -a (--all-cpus) is what every run does already.
            if (named == "-a" || named == "--all-cpus") {
                usage_error("unknown option '%s'; every run measures the whole package", named.c_str());
                return Parsed::error;
            }
            usage_error("unknown option '%s'", named.c_str());
            return Parsed::error;
        }
        }
    }
    // getopt has already stepped over a "--", so "-- ls -l" gives the command "ls", "-l".
    for (int i = optind; i < argc; ++i)
        options.command.emplace_back(argv[i]);
    if (options.command.empty()) {
        usage_error("%sno command to run", "");
        return Parsed::error;
    }
    return Parsed::run;
}

// The text is itself a printf format: its three %s take kProgram in turn, and a literal percent
// sign would have to be doubled.
void print_usage(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: %s [OPTIONS] [--] COMMAND [ARG...]\n"
                 "Run COMMAND and report the energy the processor packages used while it ran.\n"
                 "\n"
                 "  -i, --interface=IF  read the counters through IF: auto (the default: powercap,\n"
                 "                      then perf, then msr), powercap, perf or msr\n"
                 "  -I, --interval=MS   also report every MS milliseconds while COMMAND runs\n"
                 "  -r, --repeat=N      run COMMAND N times; report means and standard deviations\n"
                 "  -x, --format=FMT    report as text (the default), csv or json; a single\n"
                 "                      character: csv with that separator (-x, or -x';')\n"
                 "  -j, --json          the same as -x json\n"
                 "  -o, --output=FILE   write the report to FILE instead of standard error\n"
                 "      --share         also the command's own share of the package and cores\n"
                 "                      energy, by its CPU time over the package's busy time\n"
                 "  -h, --help          print this help and exit\n"
                 "  -V, --version       print the version and exit\n"
                 "\n"
                 "Domains: package, cores, gpu, dram, psys, whichever interface measured them.\n"
                 "Exit status: COMMAND's own; 128+N when signal N ended it; 125 when %s\n"
                 "itself failed; 126 when COMMAND could not be run; 127 when it was not found.\n"
                 "On a machine without energy counters (a virtual machine), see the report on a\n"
                 "shipped laptop: wattprobe-replay laptop -- %s -- COMMAND\n",
                 kProgram, kProgram, kProgram);
}

void print_version()
{
    // The qualifier is needed: unqualified, the name would find this function, which takes no
    // argument.
    common::print_version(kProgram);
}

} // namespace run
