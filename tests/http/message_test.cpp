#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "vemo_tools/sdk/http/http.hpp"

namespace vemo_tools::sdk::http {
namespace {

TEST(Url, ParsesSchemeHostPortAndTarget) {
    struct Case {
        std::string text;
        Url expected;
        std::string authority;
    };
    const Case cases[] = {
        {"http://example.com", {"http", "example.com", 80, "/"}, "example.com"},
        {"https://example.com", {"https", "example.com", 443, "/"}, "example.com"},
        {"HTTPS://Example.COM:8443/A/b?Q=1#frag", {"https", "example.com", 8443, "/A/b?Q=1"}, "example.com:8443"},
        {"http://127.0.0.1:80/x", {"http", "127.0.0.1", 80, "/x"}, "127.0.0.1"},
        {"http://[::1]:8080/p", {"http", "::1", 8080, "/p"}, "[::1]:8080"},
        {"https://[2001:DB8::1]", {"https", "2001:db8::1", 443, "/"}, "[2001:db8::1]"},
        {"http://h?x=1", {"http", "h", 80, "/?x=1"}, "h"},
        {"http://h:65535/%2Fa", {"http", "h", 65535, "/%2Fa"}, "h:65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = Url::parse(c.text);
        EXPECT_EQ(url, c.expected);
        EXPECT_EQ(url.authority(), c.authority);
    }
    EXPECT_EQ(Url::parse("http://[::1]:8080/p?q").to_string(), "http://[::1]:8080/p?q");
}

TEST(Url, RejectsWhatItCannotSend) {
    const char* cases[] = {
        "ftp://example.com/",          // other scheme
        "ws://example.com/",           //
        "example.com/path",            // no scheme
        "http://",                     // no host
        "http://:80/",                 //
        "http://user:secret@host/",    // user info
        "http://host:0/",              // port out of range
        "http://host:65536/",          //
        "http://host:8x/",             // malformed port
        "http://host:/",               //
        "http://::1/",                 // IPv6 without brackets
        "http://[::1/",                // unterminated
        "http://[not-v6]/",            //
        "http://ho st/",               // whitespace
        "http://host/a b",             //
        "http://host/\r\nX: y",        // header injection
        "http://host/caf\xC3\xA9",     // not percent-encoded
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)Url::parse(text), std::invalid_argument);
    }
}

TEST(Url, ErrorsDoNotQuoteTheUrl) {
    try {
        (void)Url::parse("http://user:token-123@host/");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find("token-123"), std::string::npos);
    }
    try {
        (void)Url::parse("ftp://host/?key=token-123");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("\"ftp\""), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("token-123"), std::string::npos);
    }
}

TEST(EncodePathSegment, KeepsOnlyUnreservedBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"abcXYZ019-._~", "abcXYZ019-._~"},
        {"a/b c", "a%2Fb%20c"},
        {"?#%&=+", "%3F%23%25%26%3D%2B"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {std::string("\0\x7F", 2), "%00%7F"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

TEST(Headers, KeepOrderAndCompareNamesCaseInsensitively) {
    Headers h{{"Content-Type", "text/plain"}, {"X-Dup", "1"}};
    h.add("x-dup", "2");
    h.add("Accept", "*/*");
    EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(h.get("X-DUP"), "1");
    EXPECT_FALSE(h.get("Missing").has_value());

    h.set("X-Dup", "3");  // replaces both, in the place of the first
    EXPECT_EQ(h, (Headers{{"Content-Type", "text/plain"}, {"X-Dup", "3"}, {"Accept", "*/*"}}));
    h.set("New", "v");
    EXPECT_EQ(std::prev(h.end())->first, "New");
    EXPECT_EQ(h.erase("content-type"), 1u);
    EXPECT_FALSE(h.contains("Content-Type"));
    EXPECT_EQ(h.size(), 3u);
}

TEST(RaiseForStatus, ThrowsFromFourHundredWithStatusAndReasonOnly) {
    for (int status : {100, 200, 204, 301, 399}) {
        EXPECT_NO_THROW(raise_for_status(ResponseHead{status, "Whatever", {}})) << status;
    }
    const ResponseHead head{404, "Not Found", {{"X-Token", "secret-value"}}};
    try {
        raise_for_status(head);
        FAIL() << "no error";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.reason(), "Not Found");
        EXPECT_STREQ(e.what(), "HTTP status 404 Not Found");
        const HttpError& base = e;
        (void)base;
    }
    // The reason phrase is the server's text: bounded and printable.
    try {
        raise_for_status(ResponseHead{500, std::string(500, 'x') + "\r\n", {}});
        FAIL() << "no error";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_LE(e.reason().size(), 80u);
        EXPECT_EQ(e.reason().find('\r'), std::string::npos);
    }
    try {
        raise_for_status(ResponseHead{503, "", {}});
        FAIL() << "no error";
    } catch (const HttpStatusError& e) {
        EXPECT_STREQ(e.what(), "HTTP status 503");
    }
}

}  // namespace
}  // namespace vemo_tools::sdk::http
