#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

TEST(NetPlatform, IoContextRuns) {
    boost::asio::io_context ctx;
    int ran = 0;
    boost::asio::post(ctx, [&] { ++ran; });
    ctx.run();
    EXPECT_EQ(ran, 1);
}
