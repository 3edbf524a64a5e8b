#include "common/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace zun {
namespace {

const Error ErrMissing = Error::sentinel("thing: missing");

TEST(Error, WrapKeepsCauseAndText) {
    Error cause("disk full");
    Error wrapped = wrap(cause, "cannot write file {}", cause);
    EXPECT_EQ(wrapped.message(), "cannot write file disk full");
    ASSERT_NE(wrapped.cause(), nullptr);
    EXPECT_EQ(wrapped.cause()->message(), "disk full");
}

TEST(Error, SentinelIdentitySurvivesWrapping) {
    Error inner = wrap(ErrMissing, "{}: read file a.yaml: gone", ErrMissing);
    Error outer = wrap(inner, "could not load zuns config: {}", inner);
    EXPECT_EQ(outer.message(), "could not load zuns config: thing: missing: read file a.yaml: gone");
    EXPECT_TRUE(outer.is(ErrMissing));
    EXPECT_FALSE(Error("could not load").is(ErrMissing));
}

TEST(Error, SameTextIsNotSameSentinel) {
    Error lookalike("thing: missing");
    EXPECT_FALSE(lookalike.is(ErrMissing));
    EXPECT_FALSE(Error::sentinel("thing: missing").is(ErrMissing));
    EXPECT_TRUE(Error(ErrMissing).is(ErrMissing));
}

TEST(Error, ResultCarriesErrorOrValue) {
    auto half = [](int n) -> Result<int> {
        if (n % 2 != 0) return fail(errorf("odd number {}", n));
        return n / 2;
    };
    EXPECT_EQ(half(4).value(), 2);
    ASSERT_FALSE(half(3).has_value());
    EXPECT_EQ(half(3).error().message(), "odd number 3");
}

TEST(Error, ErrnoText) { EXPECT_EQ(errno_text(ENOENT), "No such file or directory"); }

TEST(Error, ExitStatusIsFoundThroughWrapping) {
    EXPECT_EQ(Error("plain").exitStatus(), 0);
    Error remote = Error::withExitStatus("", 3);
    EXPECT_EQ(remote.exitStatus(), 3);
    Error wrapped = wrap(wrap(remote, "session: {}", remote), "exec: {}", remote);
    EXPECT_EQ(wrapped.exitStatus(), 3);
    EXPECT_EQ(wrapped.message(), "exec: ");
}

}  // namespace
}  // namespace zun
