#include "container/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(UrlTest, SplitComponents) {
    const struct {
        const char *url;
        const char *protocol;
        const char *authorization;
        const char *host;
        int port;
        const char *path;
    } cases[] = {
        {"http://user:secret@media.example:8080/clips/a.avi?start=10", "http", "user:secret", "media.example", 8080,
         "/clips/a.avi?start=10"},
        {"movie.avi", "", "", "", -1, "movie.avi"},
        {"/abs/movie.avi", "", "", "", -1, "/abs/movie.avi"},
        {"file:movie.avi", "file", "", "movie.avi", -1, ""},
        {"pipe:", "pipe", "", "", -1, ""},
        {"rtp://host/a@b", "rtp", "", "host", -1, "/a@b"},  // '@' in the path is no authorization
        {"http://host?q=1", "http", "", "host", -1, "?q=1"},
        {"udp:///x", "udp", "", "", -1, "/x"},
        {"http://u@h:7", "http", "u", "h", 7, ""},
        {"http:///three/slashes", "http", "", "", -1, "/three/slashes"},
        // Ports that do not fit an int are no port, not a wrapped number.
        {"http://host:99999999999999999999/x", "http", "", "host", -1, "/x"},
        {"http://host:4294967376/x", "http", "", "host", -1, "/x"},
        {"http://host:65535", "http", "", "host", 65535, ""},
    };
    for (const auto &c : cases) {
        char protocol[32], authorization[64], host[64], path[128];
        int port = 12345;
        url_split_components(protocol, sizeof protocol, authorization, sizeof authorization, host, sizeof host, &port,
                             path, sizeof path, c.url);
        EXPECT_STREQ(protocol, c.protocol) << c.url;
        EXPECT_STREQ(authorization, c.authorization) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
}

TEST(UrlTest, PartsAreCutToTheirBuffers) {
    const char *url = "https://someone:pw@a-long-host-name.example:443/deep/path/file.mp4";
    char protocol[4], authorization[5], host[8], path[6];
    char guard[4] = {'g', 'g', 'g', 'g'};
    url_split_components(protocol, sizeof protocol, authorization, sizeof authorization, host, sizeof host, nullptr,
                         path, sizeof path, url);
    EXPECT_STREQ(protocol, "htt");
    EXPECT_STREQ(authorization, "some");
    EXPECT_STREQ(host, "a-long-");
    EXPECT_STREQ(path, "/deep");

    // Size 0 or less: the buffer is never written.
    url_split_components(guard, 0, guard + 1, -1, guard + 2, 0, nullptr, guard + 3, 0, url);
    EXPECT_EQ(std::string(guard, 4), "gggg");
    url_split_components(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, url);
}

TEST(UrlTest, QueryStringFindTag) {
    const struct {
        const char *query;
        const char *tag;
        int found;
        const char *value;  // what the buffer holds afterwards
    } cases[] = {
        {"?a=1&b=x+y", "b", 1, "x y"},
        {"a=1&b=x+y", "a", 1, "1"},
        {"a=1&b=2", "c", 0, "2"},  // value of the last item read
        {"flag&b=2", "flag", 1, ""},
        {"ab=1", "a", 0, "1"},  // names compare exactly
        {"", "a", 0, ""},
        {"?", "", 1, ""},
        {"a=1&", "", 1, ""},
        {"a=x=y", "a", 1, "x=y"},
    };
    for (const auto &c : cases) {
        char value[32];
        strcpy(value, "untouched");
        EXPECT_EQ(query_string_find_tag(value, sizeof value, c.tag, c.query), c.found) << c.query << " " << c.tag;
        EXPECT_STREQ(value, c.value) << c.query << " " << c.tag;
    }
}

TEST(UrlTest, QueryValueIsCutAndLongNamesAreBounded) {
    char value[4];
    EXPECT_EQ(query_string_find_tag(value, sizeof value, "k", "k=abcdef"), 1);
    EXPECT_STREQ(value, "abc");

    std::string name127(127, 'n');
    std::string name200(200, 'n');
    char big[8];
    EXPECT_EQ(query_string_find_tag(big, sizeof big, name127.c_str(), (name127 + "=1").c_str()), 1);
    // Only 127 characters of a name are kept, so a longer tag never matches.
    EXPECT_EQ(query_string_find_tag(big, sizeof big, name200.c_str(), (name200 + "=1").c_str()), 0);
    EXPECT_EQ(query_string_find_tag(nullptr, 0, "a", "a=1"), 1);
}

}  // namespace
