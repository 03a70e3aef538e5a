/*
 * Tests Error and Result. It covers the ok value, wrapped text and identity, codes along the
 * chain, OS errors matched by their kErr values, typed details found through wrapping, and Result
 * refusing to hold an ok error as a value.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/os_error.h"

namespace base {
namespace {

// One sentinel made by New; its node identity, not its text, is what Is looks for.
const Error kSentinel = Error::New("not_image", "not an image");

TEST(Error, OkValueCarriesNothing) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(ok.Is(Error()));
  EXPECT_FALSE(ok.Is(kSentinel));
}

TEST(Error, WrapKeepsIdentityAndBuildsText) {
  Error inner = Error::Wrap("read header", kSentinel);
  Error outer = Error::Wrap("validate", inner);
  // Each Wrap prefixes "context: " to its cause's full text, so two levels give "validate: read
  // header: not an image".
  EXPECT_EQ(outer.message(), "validate: read header: not an image");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_TRUE(outer.Is(inner));
  // A Wrap without its own code copies its cause's code, so "not_image" carries up two levels.
  EXPECT_EQ(outer.code(), "not_image");
  EXPECT_EQ(outer.cause().message(), "read header: not an image");
}

TEST(Error, SameTextIsNotSameIdentity) {
  Error lookalike = Error::New("not_image", "not an image");
  EXPECT_FALSE(lookalike.Is(kSentinel));
  EXPECT_FALSE(kSentinel.Is(lookalike));
}

TEST(Error, WrapWithOwnCodeAndAnyCode) {
  Error coded = Error::Wrap("io", "open port", Error::New("raw"));
  EXPECT_EQ(coded.code(), "io");
  // Each code-less Wrap copies "deep" from its cause, so all three nodes carry it and AnyCode
  // finds it in the outermost one.
  Error plain = Error::Wrap("outer", Error::Wrap("mid", Error::New("deep", "x")));
  EXPECT_EQ(plain.AnyCode(), "deep");
}

TEST(Error, OsErrorIsRecognisable) {
  Error e = OsError("open", "/nope", ENOENT);
  EXPECT_EQ(e.message(), "open /nope: no such file or directory");
  EXPECT_TRUE(e.Is(kErrNotExist));
  EXPECT_FALSE(e.Is(kErrPermission));
  // Wrapping keeps the OsError node in the chain, so Is still finds kErrPermission one level down.
  EXPECT_TRUE(Error::Wrap("load", OsError("open", "/x", EACCES)).Is(kErrPermission));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Error::New("x", "boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
}

}  // namespace
}  // namespace base

namespace base {
namespace {

struct StatusDetail {
  int status = 0;
};

TEST(ErrorDetail, FoundThroughWrappingAsData) {
  Error inner = Error::WithDetail("http_503", "server said no", StatusDetail{503});
  Error outer = Error::Wrap("download", Error::Wrap("fetch", inner));
  ASSERT_NE(outer.Detail<StatusDetail>(), nullptr);
  EXPECT_EQ(outer.Detail<StatusDetail>()->status, 503);
  EXPECT_EQ(outer.Detail<int>(), nullptr);
  // A status number inside the text is not a detail; only WithDetail attaches data.
  EXPECT_EQ(Error::New("x", "server said no (503)").Detail<StatusDetail>(), nullptr);
  // The outermost detail wins.
  Error both = Error::WithDetail("", "again", StatusDetail{429}, outer);
  // The outer node's own 429 detail is found before the inner 503.
  EXPECT_EQ(both.Detail<StatusDetail>()->status, 429);
  EXPECT_TRUE(both.Is(inner));
}

TEST(ErrorResult, AnOkErrorNeverPassesForAValue) {
  // An ok Error converts to an internal failure, so r is not ok and its error is not ok either.
  Result<int> r = Error();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().ok());
}

}  // namespace
}  // namespace base
