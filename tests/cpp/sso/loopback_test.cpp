// The loopback listener's waits and their wake-up by the abandon flag.
#include "sso/loopback.hpp"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

using namespace harbelle;
using namespace std::chrono_literals;

namespace {

// A cancel whose wake-up runs late, after the wait has already ended and
// closed its descriptor, must not write into a file that took that number.
TEST(SsoLoopback, LateWakeUpNeverWritesToAReusedDescriptor) {
    auto listener = sso::bind_loopback_listener();
    ASSERT_TRUE(listener);
    WatchedFlag abandon(false);

    // Subscribed first, so it runs before the wait's own wake-up and holds it
    // back until the wait has ended.
    std::promise<void> release;
    auto released = release.get_future().share();
    const int hold = abandon.subscribe([released] { released.wait(); });

    auto waiting = std::async(std::launch::async, [&] { return sso::accept_one(*listener, 30s, abandon); });
    std::this_thread::sleep_for(100ms);  // the wait has subscribed its wake-up
    auto setter = std::async(std::launch::async, [&] { abandon.set(true); });

    // The wait sees the flag on its own (within its poll period) and returns.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "SSO_CANCELLED");

    // The lowest free number: the one the wait's descriptor just gave back.
    const int reused = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(reused, 0);
    release.set_value();
    ASSERT_EQ(setter.wait_for(5s), std::future_status::ready);
    uint64_t value = 0;
    EXPECT_EQ(::read(reused, &value, sizeof value), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(reused);
    abandon.unsubscribe(hold);
}

}  // namespace
