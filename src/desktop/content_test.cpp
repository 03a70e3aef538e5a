/*
 * Drives ServeEmbedded with a small embedded file set through the Get helper, checking status,
 * content type and redirect targets for files, folders and misses, HEAD handling, and byte ranges
 * over the 16-byte app.js. Other tests call ServeContent directly with a fixed reader to compare
 * If-Modified-Since with the modification time, and check sniffing and HTTP date formatting.
 */
#include "desktop/content.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

// The two folders exist only as name prefixes; the PNG entry gets its type from the name, and
// charset.txt is text by its extension.
const embed::File kFiles[] = {
    {"app.js", "console.log(1);\n"},
    {"velmora-ble/index.js", "export {};\n"},
    {"velmora-ble/util.js", "export const a = 1;\n"},
    {"velmora/quenda-avatars/avatar-01.png", "\x89PNG\r\n\x1a\nxx"},
    {"velmora/charset.txt", "abc"},
};

Response Get(const std::string& path, const std::string& method = "GET",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = method;
  req.path = path;
  // Headers are added in the order given, so each test controls exactly what ServeContent sees.
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  Response resp;
  ServeEmbedded(req, &resp, kFiles);
  return resp;
}

// Folders without a slash redirect down, files with a slash redirect up, ".." is cleaned before
// lookup, a miss gets PlainError's text type, and any index.html redirects to "./".
TEST(Embedded, FilesFoldersAndMisses) {
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* location;
  } cases[] = {
      {"/app.js", 200, "text/javascript; charset=utf-8", ""},
      {"/velmora/charset.txt", 200, "text/plain; charset=utf-8", ""},
      {"/velmora/quenda-avatars/avatar-01.png", 200, "image/png", ""},
      {"/velmora-ble", 301, "", "velmora-ble/"},
      {"/velmora-ble/", 200, "text/html; charset=utf-8", ""},
      {"/app.js/", 301, "", "../app.js"},
      {"/nope.js", 404, "text/plain; charset=utf-8", ""},
      {"/velmora-ble/../app.js", 200, "text/javascript; charset=utf-8", ""},
      {"/x/index.html", 301, "", "./"},
  };
  for (const auto& c : cases) {
    Response r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.path;
  }
  EXPECT_EQ(Get("/nope.js").body, "404 page not found\n");
  // The listing holds only the folder's direct children, in sorted order.
  EXPECT_EQ(Get("/velmora-ble/").body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"index.js\">index.js</a>\n<a href=\"util.js\">util.js</a>\n</pre>\n");
  // A subfolder appears with a trailing slash in both the link and the text.
  EXPECT_NE(Get("/velmora/").body.find("<a href=\"quenda-avatars/\">quenda-avatars/</a>"),
            std::string::npos);
}

TEST(Embedded, HeadCarriesLengthWithoutBody) {
  Response r = Get("/app.js", "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.head_only);
  EXPECT_EQ(r.body, "");
  // 16 is the length of "console.log(1);\n".
  EXPECT_EQ(r.headers.Get("Content-Length"), "16");
}

// Over the 16 bytes of app.js, "-2" is the last two bytes, "10-999" is clamped to 10-15, "16-20"
// starts at the size and so cannot overlap, and two ranges get the whole body with 200.
TEST(Content, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-3", 206, "cons", "bytes 0-3/16"},
      {"bytes=12-", 206, "1);\n", "bytes 12-15/16"},
      {"bytes=-2", 206, ";\n", "bytes 14-15/16"},
      {"bytes=10-999", 206, "g(1);\n", "bytes 10-15/16"},
      {"bytes=16-20", 416, "invalid range: failed to overlap\n", "bytes */16"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-1,4-5", 200, "console.log(1);\n", ""},
  };
  for (const auto& c : cases) {
    Response r = Get("/app.js", "GET", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
  }
}

TEST(Content, ConditionalRequestsUseModificationTime) {
  Request req;
  req.method = "GET";
  // The date equals the first content's modification time, so that content is not newer and gets
  // 304; the second, at 2000, is newer and gets 200.
  req.headers.Add("If-Modified-Since", HttpDate(1000));
  Response r;
  auto reader = [](int64_t, int64_t, std::string* out) {
    *out = "data";
    return true;
  };
  ServeContent(req, &r, "a.png", std::time_t{1000}, 4, reader);
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  Response newer;
  ServeContent(req, &newer, "a.png", std::time_t{2000}, 4, reader);
  EXPECT_EQ(newer.status, 200);
  EXPECT_EQ(newer.headers.Get("Last-Modified"), HttpDate(2000));
  // The type comes from the .png name, so the reader's "data" is never sniffed.
  EXPECT_EQ(newer.headers.Get("Content-Type"), "image/png");
}

TEST(Content, SniffsWhenTheNameSaysNothing) {
  EXPECT_EQ(SniffContentType("GIF89a..."), "image/gif");
  // WEBP sits at offset 8, after "RIFF" and a four-byte size.
  EXPECT_EQ(SniffContentType(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(SniffContentType("\xFF\xD8\xFF\xE0"), "image/jpeg");
  // Control bytes other than the allowed whitespace mark binary content.
  EXPECT_EQ(SniffContentType(std::string("\x01\x02", 2)), "application/octet-stream");
  // Time 0 is the Unix epoch, formatted in GMT.
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate("Thu, 01 Jan 1970 00:00:10 GMT"), std::optional<std::time_t>(10));
}

}  // namespace
}  // namespace desktop
