// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/http.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <microhttpd.h>
#include <zlib.h>

namespace exporter {
namespace {

// Each connection's memory for its request and the answer's headers: a
// scrape's request is a few hundred bytes.
constexpr std::size_t kConnectionMemory = 16 * 1024;
// A connection that sends nothing for this long is closed. Longer than the
// usual scrape intervals, so that Prometheus keeps its connection from one
// scrape to the next.
constexpr unsigned kIdleTimeoutS = 120;

// The content type of Prometheus's text format, version 0.0.4. It is the same for the compressed
// answer, whose packing is told by Content-Encoding instead.
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// Strips spaces and tabs from both ends; the result points into the caller's text. Blank text
// returns early, so the second search is sure to find a character. A space, gzip and a tab give
// first 1 and last 4, so four characters are kept.
std::string_view trim(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Sizes are compared first, so a prefix does not match and strncasecmp stays inside both views,
// which need not end in a null byte.
bool same_word(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A q-value in thousandths: "0" or "1", optionally with up to three
// decimals ("1" only with zeros after its point); nothing for any other text.
std::optional<int> parse_qvalue(std::string_view text)
{
    if (text.empty() || (text[0] != '0' && text[0] != '1'))
        return std::nullopt;
    int q = text[0] == '1' ? 1000 : 0;
    if (text.size() == 1)
        return q;
    // Five characters is the longest form, as in 0.125. A bare point, as in "0.", passes and
    // leaves the loop nothing to add.
    if (text[1] != '.' || text.size() > 5)
        return std::nullopt;
    // The weight of the next decimal, in thousandths: 0.25 gives 200 + 50 = 250.
    int scale = 100;
    for (const char c : text.substr(2)) {
        // The sum is 1000 here only if the text began with 1, as a leading 0 reaches 999 at most.
        // So 1.000 passes and 1.5 is refused.
        if (c < '0' || c > '9' || (q == 1000 && c != '0'))
            return std::nullopt;
        q += (c - '0') * scale;
        scale /= 10;
    }
    return q;
}

// A header's text in a buffer libmicrohttpd copies.
MHD_Response* text_response(const std::string& body)
{
    return MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
}

} // namespace

// Takes the weight of gzip, of the wildcard and of identity from the header, then compares them.
// "gzip;q=0.5, identity" gives 500 against 1000, so the answer goes out plain; "*;q=0.8" gives
// gzip 800 with identity not named, so it is compressed.
bool accepts_gzip(const char* accept_encoding)
{
    // The lookup gives null when the request has no such header.
    if (accept_encoding == nullptr)
        return false;
    // -1: not named.
    int gzip_q = -1, star_q = -1, identity_q = -1;
    std::string_view rest(accept_encoding);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view element = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);

        const std::size_t semicolon = element.find(';');
        const std::string_view coding = trim(element.substr(0, semicolon));
        // Empty elements, as between two commas in a row, are passed over.
        if (coding.empty())
            continue;
        // A coding without a weight counts as 1, which is 1000 here. The parameters keep their
        // leading semicolon, which the loop strips at each turn.
        std::optional<int> q = 1000;
        std::string_view params = semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon);
        while (!params.empty()) {
            params.remove_prefix(1); // the ';'
            const std::size_t next = params.find(';');
            const std::string_view param = params.substr(0, next);
            params = next == std::string_view::npos ? std::string_view() : params.substr(next);
            const std::size_t equals = param.find('=');
            // Parameters other than q are ignored, and if q is repeated the last one holds.
            if (equals != std::string_view::npos && same_word(trim(param.substr(0, equals)), "q"))
                q = parse_qvalue(trim(param.substr(equals + 1)));
        }
        if (!q)
            continue; // a weight that is not one says nothing
        // A coding named more than once keeps its highest weight; x-gzip is the old name of gzip
        // and shares its weight.
        if (same_word(coding, "gzip") || same_word(coding, "x-gzip"))
            gzip_q = std::max(gzip_q, *q);
        else if (same_word(coding, "*"))
            star_q = std::max(star_q, *q);
        else if (same_word(coding, "identity"))
            identity_q = std::max(identity_q, *q);
    }
    // The wildcard speaks only for a coding that is not named, so "gzip;q=0, *" still refuses
    // gzip.
    if (gzip_q < 0)
        gzip_q = star_q;
    // A tie goes to gzip, and identity left unnamed stays at -1 and cannot win.
    return gzip_q > 0 && identity_q <= gzip_q;
}

// Compresses the whole text in one call. Nothing is returned on failure, and the caller then sends
// the plain text.
std::optional<std::string> gzip(std::string_view text)
{
    // zlib counts the bytes of input and output in uInt. Half its range leaves room for the output
    // buffer, which is larger than the input.
    if (text.size() > std::numeric_limits<uInt>::max() / 2)
        return std::nullopt;
    z_stream stream{};
    // windowBits 15 + 16: the gzip wrapper rather than zlib's.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // Made only after the initialisation succeeded, so that each return below frees zlib's state.
    struct End {
        z_stream& stream;
        ~End() { deflateEnd(&stream); }
    } end{stream};
    // The bound depends on the parameters just set, so it is asked after the initialisation. With
    // a buffer of that size, one call with Z_FINISH can complete the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        return std::nullopt;
    // Cuts the buffer from the bound down to the bytes written.
    out.resize(stream.total_out);
    return out;
}

std::string target_path(std::string_view target)
{
    if (target.starts_with('/'))
        return std::string(target);
    std::size_t scheme = 0;
    if (target.size() >= 7 && same_word(target.substr(0, 7), "http://"))
        scheme = 7;
    else if (target.size() >= 8 && same_word(target.substr(0, 8), "https://"))
        scheme = 8;
    else
        return {};
    const std::string_view after = target.substr(scheme);
    const std::size_t slash = after.find_first_of("/?#");
    if (slash == std::string_view::npos || after[slash] != '/')
        return "/";
    const std::string_view path = after.substr(slash);
    return std::string(path.substr(0, path.find_first_of("?#")));
}

// The path is placed both in an attribute and in the page's text, so quotes are escaped along with
// the markup characters. Each character is handled once, so the ampersand of an inserted entity is
// not escaped again.
std::string landing_page(const std::string& telemetry_path)
{
    std::string escaped;
    for (const char c : telemetry_path) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return "<!DOCTYPE html>\n"
           "<html>\n"
           "<head><meta charset=\"utf-8\"><title>wattprobe-exporter</title></head>\n"
           "<body>\n"
           "<h1>wattprobe-exporter</h1>\n"
           "<p>The energy of every processor package and domain, as Prometheus metrics.</p>\n"
           "<p><a href=\"" + escaped + "\">" + escaped + "</a></p>\n"
           "</body>\n"
           "</html>\n";
}

// Resolves the address, picks one result and returns a bound, listening socket. On failure the
// descriptor is invalid and error says why.
common::UniqueFd listen_on(const ListenAddress& address, std::string& error)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port must be a number; service names are not looked up.
    hints.ai_flags = AI_NUMERICSERV;
    // With no host, the passive flag and the null name give the IPv4 wildcard address, so the
    // socket listens on all IPv4 interfaces.
    if (address.host.empty()) {
        hints.ai_family = AF_INET;
        hints.ai_flags |= AI_PASSIVE;
    }
    addrinfo* found = nullptr;
    const int looked =
        ::getaddrinfo(address.host.empty() ? nullptr : address.host.c_str(), address.port.c_str(), &hints, &found);
    if (looked != 0) {
        // EAI_SYSTEM means the reason is in errno; the other codes have their own texts.
        error = looked == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(looked);
        return {};
    }
    // Frees the list on each return. The chosen entry points into it, so it has to live until bind
    // has read the address.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    const addrinfo* chosen = nullptr;
    // The first IPv4 address wins even if the resolver lists IPv6 ones before it; the second loop
    // runs only when there is none.
    for (const addrinfo* a = found; a != nullptr && chosen == nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET)
            chosen = a;
    for (const addrinfo* a = found; a != nullptr && chosen == nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET6)
            chosen = a;
    if (chosen == nullptr) {
        error = "no IPv4 or IPv6 address";
        return {};
    }
    common::UniqueFd fd(::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    // The steps run in order and stop at the first failure, leaving its errno. Address reuse and
    // the IPv6-only option have to be set before bind to affect it.
    if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (chosen->ai_family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        ::bind(fd.get(), chosen->ai_addr, chosen->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        // The text is taken before the return closes the socket, which could change errno.
        error = std::strerror(errno);
        return {};
    }
    return fd;
}

// The state the server's callback works on. libmicrohttpd holds its plain address, so it lives on
// the heap and must stay there until the daemon has stopped.
struct HttpServer::Impl {
    std::string telemetry_path;
    // Called on the server's own thread for each scrape, not on the thread that started the
    // server.
    std::function<std::string()> metrics;
    std::string landing;
    MHD_Daemon* daemon = nullptr;

    // Called once when the headers are in, again for each part of a body,
    // and last with none left: answered then, as an answer queued before the
    // whole request is read closes the connection.
    static MHD_Result answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char*, std::size_t* body_size, void** request)
    {
        // Only its address is used, as a mark that the request has been seen. It holds no data, so
        // all requests can share it.
        static char begun;
        if (*request == nullptr) {
            *request = &begun;
            return MHD_YES;
        }
        // Setting the size to zero tells libmicrohttpd that the part was consumed.
        if (*body_size != 0) {
            *body_size = 0; // no body is wanted: dropped
            return MHD_YES;
        }
        return static_cast<Impl*>(self)->serve(connection, url, method);
    }

    // The telemetry path is compared before the root, so if it is set to "/" the metrics are
    // served there instead of the landing page.
    MHD_Result serve(MHD_Connection* connection, const char* url, const char* method) const
    {
        // HEAD gets GET's headers; libmicrohttpd leaves the body out.
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "405 method not allowed: GET or HEAD\n",
                           "text/plain; charset=utf-8", {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
        const std::string path = target_path(url);
        if (path == telemetry_path) {
            // The text is produced once and serves both forms: if compression fails, the same text
            // goes out plain.
            const std::string text = metrics();
            if (accepts_gzip(MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_ACCEPT_ENCODING)))
                if (const std::optional<std::string> packed = gzip(text))
                    return respond(connection, MHD_HTTP_OK, *packed, kMetricsType,
                                   {{MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip"}, {MHD_HTTP_HEADER_VARY,
                                                                                 MHD_HTTP_HEADER_ACCEPT_ENCODING}});
            // Vary is sent with the plain form too, so that a cache does not hand it out
            // regardless of the encodings a client accepts.
            return respond(connection, MHD_HTTP_OK, text, kMetricsType,
                           {{MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING}});
        }
        if (path == "/")
            return respond(connection, MHD_HTTP_OK, landing, "text/html; charset=utf-8", {});
        return respond(connection, MHD_HTTP_NOT_FOUND, "404 page not found\n", "text/plain; charset=utf-8", {});
    }

    static MHD_Result respond(MHD_Connection* connection, unsigned status, const std::string& body, const char* type,
                              std::initializer_list<std::pair<const char*, const char*>> headers)
    {
        MHD_Response* response = text_response(body);
        if (response == nullptr)
            return MHD_NO; // libmicrohttpd closes the connection
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        for (const auto& [name, value] : headers)
            MHD_add_response_header(response, name, value);
        // The queue takes its own reference to the response, so ours is dropped right after,
        // whether or not queueing worked.
        const MHD_Result queued = MHD_queue_response(connection, status, response);
        MHD_destroy_response(response);
        return queued;
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer()
{
    // Stopping waits for the server's thread to finish. It happens in the body, before impl_ is
    // destroyed, because a callback may still be using it.
    MHD_stop_daemon(impl_->daemon);
}

std::unique_ptr<HttpServer> HttpServer::start(common::UniqueFd listening, unsigned connections,
                                              std::string telemetry_path,
                                              std::function<std::string()> metrics, std::string& error)
{
    auto impl = std::make_unique<Impl>();
    // The page is built from the path before the next statement moves the path away.
    impl->landing = landing_page(telemetry_path);
    impl->telemetry_path = std::move(telemetry_path);
    impl->metrics = std::move(metrics);
    // One thread polls the listening socket and every connection.
    impl->daemon = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &Impl::answer, impl.get(),
                                    MHD_OPTION_LISTEN_SOCKET, listening.get(),
                                    MHD_OPTION_CONNECTION_LIMIT, connections,
                                    MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                                    MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutS,
                                    MHD_OPTION_END);
    // The descriptor is still owned by listening here, so the failed start closes the socket on
    // return.
    if (impl->daemon == nullptr) {
        error = std::string("the HTTP server did not start: ") + std::strerror(errno);
        return nullptr;
    }
    listening.release(); // the server closes it when it stops
    // Moving the pointer leaves the Impl where it is, so the address already given to the daemon
    // stays good.
    return std::make_unique<HttpServer>(std::move(impl));
}

} // namespace exporter
