#include "syncer/remote.h"

#include <gtest/gtest.h>

namespace syncer {
namespace {

TEST(DecodeListResponse, KeepsEachPlaysExactBytes) {
  std::string play0 =
      R"({"id": 7, "slug":"a-b", "zz_unknown": {"x": [1, 2.50]}, "title":{"zh":"甲","en":"A"}})";
  std::string play1 =
      R"({"id":8,"slug":"c","firmware":{"available":true,"size":9007199254740993,"sha256":"AB","url":"/f.bin","format":""}})";
  std::string body =
      "{\"ok\":true, \"vezev\": [" + play0 + " , " + play1 +
      "], \"pagination\":{\"total\":2,\"hasMore\":false}, \"extra\":[1,{}],"
      "\"discoveryTags\":[{\"key\":\"must-play\",\"name\":{\"zh\":\"必\",\"en\":\"M\"},"
      "\"enabled\":true}], \"taxonomyVersion\":\"t9\"}";
  auto r = decodeListResponse(body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->vezev.size(), 2u);
  EXPECT_EQ(r->vezev[0].raw, play0);
  EXPECT_EQ(r->vezev[1].raw, play1);
  EXPECT_EQ(r->vezev[0].title.zh, "甲");
  EXPECT_EQ(r->vezev[1].firmware->size, 9007199254740993);
  EXPECT_TRUE(usableOffer(r->vezev[1]));
  EXPECT_EQ(r->total, 2);
  EXPECT_EQ(r->taxonomyVersion, "t9");
  ASSERT_EQ(r->discoveryTags.size(), 1u);
  EXPECT_TRUE(r->discoveryTags[0].enabled);
  EXPECT_FALSE(r->recommendations.has_value());
}

TEST(DecodeListResponse, RefusesBadInput) {
  const char* cases[] = {
      "{\"ok\":true,\"vezev\":[{\"id\":\"7\"}]}",                  // wrong type
      "{\"ok\":true,\"vezev\":[{\"id\":1e40}]}",                   // not an integer
      "{\"ok\":true,\"vezev\":[{\"id\":99999999999999999999}]}",   // does not fit
      "{\"ok\":true,\"vezev\":[{\"tags\":\"x\"}]}",                // string for a list
      "{\"ok\":true,\"vezev\":[{\"firmware\":{\"size\":-1.5}}]}",  // float size
      "{\"ok\":true,\"vezev\":[",                                  // cut
      "{\"ok\":\"yes\"}",                                          // wrong type
      "[1,2]",                                                     // not an object
      "{\"ok\":true} trailing",                                    // trailing data
      "",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(decodeListResponse(c).ok()) << c;
  }
}

TEST(DecodeListResponse, NullsReadAsEmpty) {
  auto r = decodeListResponse(
      "{\"ok\":true,\"vezev\":[{\"id\":3,\"slug\":null,\"authorProfile\":null,\"firmware\":null,"
      "\"updatedAt\":null,\"images\":[\"a\",null,\"b\"]}],\"bootstrap\":{\"recommendations\":"
      "[{\"id\":5},{\"id\":6}]}}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const remotePlay& p = r->vezev[0];
  EXPECT_EQ(p.slug, "");
  EXPECT_FALSE(p.authorProfile.has_value());
  EXPECT_FALSE(p.updatedAt.has_value());
  EXPECT_EQ(p.images, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(*r->recommendations, (std::vector<int64_t>{5, 6}));
}

TEST(UsableOffer, FormatAndUrlDecide) {
  struct Case {
    bool available;
    std::string url, format;
    bool usable;
  } cases[] = {{true, "/f", "", true},
               {true, "/f", "esp-merged-0x0", true},
               {true, "/f", "esp-app", false},
               {true, "", "", false},
               {false, "/f", "", false}};
  for (const Case& c : cases) {
    remotePlay p;
    p.firmware = remoteFirmware{c.available, 1, "", c.url, c.format};
    EXPECT_EQ(usableOffer(p), c.usable) << c.url << " " << c.format;
  }
  EXPECT_FALSE(usableOffer(remotePlay{}));
}

}  // namespace
}  // namespace syncer
