// SPDX-License-Identifier: GPL-2.0-or-later
// The HTTP side's own rules in process: which Accept-Encoding values allow
// gzip, what gzip gives, the path of each form of request target, and the
// landing page. (The server itself is tested on the built program.)
#include <gtest/gtest.h>


#include "exporter/http.h"
#include "exporter/tests/harness.h"

namespace {

// Each row pairs a header value with whether gzip may be sent. To pass, gzip must be named or
// covered by "*", with a q above 0 and no lower than identity's. A tie at 0.5 each still allows
// it, while "identity, gzip;q=0.5" loses, since a coding without a q counts as 1.
TEST(Http, GzipOnlyWhereAcceptEncodingAcceptsIt)
{
    const std::pair<const char*, bool> cases[] = {
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"gzip, deflate, br", true},
        {"deflate,gzip", true},
        {"  gzip  ;  q=0.5 ", true},
        {"gzip;q=1", true},
        {"gzip;q=1.000", true},
        {"gzip;q=0.001", true},
        {"gzip;Q=0.8", true},
        {"gzip;level=1;q=0.3", true},
        {"*", true},
        {"*;q=0.1", true},
        {"identity;q=0.5, gzip", true},
        {"gzip;q=0.5, identity;q=0.5", true},
        {"gzip;q=0", false},
        {"gzip;q=0.0", false},
        {"gzip;q=0.000", false},
        {"gzip; q=0", false},
        {"x-gzip;q=0", false},
        {"*;q=0", false},
        {"gzip;q=0, *", false},     // gzip named: "*" is only for the codings not named
        {"*, gzip;q=0", false},
        {"identity, gzip;q=0.5", false}, // identity preferred
        {"identity;q=1, *;q=0.5", false},
        {"gzip;q=1.5", false},      // not a q-value: the element says nothing
        {"gzip;q=1.001", false},
        {"gzip;q=0.0001", false},
        {"gzip;q=", false},
        {"gzip;q=abc", false},
        {"gzip;q=-1", false},
        {"gzipx", false},
        {"gzip2, xgzip", false},
        {"deflate", false},
        {"br, identity", false},
        {"identity", false},
        {"", false},
        {",,, ;q=1", false},
    };
    for (const auto& [value, gzip] : cases)
        EXPECT_EQ(exporter::accepts_gzip(value), gzip) << "Accept-Encoding: " << value;
    // A null pointer is a separate case from the empty value in the table; both must give false.
    EXPECT_FALSE(exporter::accepts_gzip(nullptr)) << "no header: identity";
}

TEST(Http, GzipIsWhatGunzipReads)
{
    std::string large;
    // The lines differ only in the package number, so the text is repetitive enough for the size
    // check at the end to demand less than a quarter.
    for (int i = 0; i < 5000; ++i)
        large += "wattprobe_energy_joules_total{domain=\"package\",package=\"" + std::to_string(i) + "\"} 12.5\n";
    for (const std::string& text : {std::string(), std::string("a 1\n"), large}) {
        const std::optional<std::string> packed = exporter::gzip(text);
        // ASSERT, not EXPECT: the lines below dereference the optional.
        ASSERT_TRUE(packed);
        // 10 bytes of header and 8 of trailer, so even the empty text must reach 18.
        ASSERT_GE(packed->size(), 18u); // gzip's header and trailer
        EXPECT_EQ(packed->substr(0, 2), "\x1f\x8b");
        EXPECT_EQ(exporter_test::gunzip(*packed), text);
    }
    EXPECT_LT(exporter::gzip(large)->size(), large.size() / 4);
}

TEST(Http, ThePathOfEachFormOfRequestTarget)
{
    // An empty result means that the target has no usable path. An absolute http or https target
    // without a path gives "/"; query and fragment are cut off. The scheme matches in either case,
    // but the path keeps its own.
    const std::pair<const char*, const char*> cases[] = {
        {"/metrics", "/metrics"},
        {"/Metrics", "/Metrics"},
        {"/metrics/x", "/metrics/x"},
        {"/", "/"},
        {"http://localhost:9877/metrics", "/metrics"},
        {"HTTP://LOCALHOST/metrics", "/metrics"},
        {"https://[::1]:9877/metrics", "/metrics"},
        {"http://host/metrics?x=1", "/metrics"},
        {"http://host/metrics#a", "/metrics"},
        {"http://host", "/"},
        {"http://host?x=1", "/"},
        {"http://host:9877", "/"},
        {"ftp://host/metrics", ""},
        {"http:/metrics", ""},
        {"metrics", ""},
        {"*", ""},
        {"localhost:9877", ""}, // authority form: CONNECT's
        {"", ""},
    };
    for (const auto& [target, path] : cases)
        EXPECT_EQ(exporter::target_path(target), path) << target;
}

TEST(Http, TheLandingPageLinksTheMetricsPathEscaped)
{
    const std::string page = exporter::landing_page("/metrics");
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0) << page;
    EXPECT_NE(page.find("<a href=\"/metrics\">/metrics</a>"), std::string::npos) << page;
    const std::string odd = exporter::landing_page("/a\"<b>&'");
    EXPECT_NE(odd.find("<a href=\"/a&quot;&lt;b&gt;&amp;&#39;\">"), std::string::npos) << odd;
    // The search above stops at the end of the opening tag; this one covers the whole page, link
    // text included.
    EXPECT_EQ(odd.find("<b>"), std::string::npos) << odd;
}

} // namespace
