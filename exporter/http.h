// SPDX-License-Identifier: GPL-2.0-or-later
// The exporter's HTTP side: libmicrohttpd serves it from one thread polling
// every connection through epoll, so connections that send nothing hold a
// descriptor and a little memory each, never a thread; the metrics path, a
// landing page at "/", and 404 for every other path.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "exporter/options.h"

namespace exporter {

// Connections at once, at most. Far more than any number of scrapers, so
// that a local user holding idle connections (each costs the server a
// descriptor and its request's memory, no thread) cannot take the last one;
// the exporter raises its descriptor limit to match, and serves fewer where
// the limit cannot be raised that far.
constexpr unsigned kHttpConnectionLimit = 4096;

// Whether an Accept-Encoding value lets the answer be gzip: gzip (or
// x-gzip), or "*", with a non-zero q-value, and identity not preferred over
// it. No header (nullptr) or an empty one: identity.
bool accepts_gzip(const char* accept_encoding);

// The text in gzip's format, or nothing when zlib fails.
std::optional<std::string> gzip(std::string_view text);

// The path of a request target: origin-form ("/metrics") as it is, the path
// of an absolute-form one ("http://host:9877/metrics", "/" when it has
// none); "" for any other form.
std::string target_path(std::string_view target);

// The page at "/": HTML linking the metrics path.
std::string landing_page(const std::string& telemetry_path);

// A socket bound to the address and listening: an IPv4 address or "" (every
// IPv4 address), an IPv6 address, or a name looked up with getaddrinfo (its
// first IPv4 address, else its first IPv6 one). Invalid, and why in
// `error`, when it cannot be had.
common::UniqueFd listen_on(const ListenAddress& address, std::string& error);

class HttpServer {
public:
    // Serves `listening` (taken over) until destroyed, holding at most
    // `connections` at once; `metrics` gives the exposition text at each
    // scrape, from the server's thread. Nothing, and why in `error`, when the
    // server cannot start.
    static std::unique_ptr<HttpServer> start(common::UniqueFd listening, unsigned connections,
                                             std::string telemetry_path,
                                             std::function<std::string()> metrics, std::string& error);
    struct Impl;
    explicit HttpServer(std::unique_ptr<Impl> impl);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace exporter
