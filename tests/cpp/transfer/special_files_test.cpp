#include "support/command_harness.hpp"
#include "support/test_http_server.hpp"
#include "commands/transfer_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harbelle;
using namespace harbelle::testing;
using namespace std::chrono_literals;

// A path that names a FIFO (swapped in after the page checked it, say) is
// refused at once: reading one would hang a worker for ever, beyond any cancel.
TEST(SpecialFilesTest, AFifoIsRefusedWithoutWaitingForAWriter) {
    CommandHarness h{register_transfer_commands};
    TestHttpServer store([](const TestRequest&) {
        TestResponse a;
        a.headers = {{"ETag", "\"e\""}};
        return a;
    });
    const std::string fifo = (h.dir() / "swapped.mov").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<const char*, nlohmann::json> calls[] = {
        {"hash_file", {{"path", fifo}, {"taskId", "t"}}},
        {"put_part",
         {{"path", fifo}, {"url", store.url("/p")}, {"start", 0}, {"end", 10}, {"taskId", "t"}, {"attemptId", "a"}}},
        {"read_file_bytes", {{"path", fifo}, {"maxBytes", 1 << 20}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        auto answer = h.start(name, args);
        if (answer.wait_for(2s) != std::future_status::ready) {
            // Unblock the worker so the test ends; the call hung.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << "the call waited on the FIFO";
            answer.wait();
            ::close(writer);
            continue;
        }
        EXPECT_EQ(answer.get().error(), "文件读写失败");
    }
    EXPECT_EQ(store.request_count(), 0u);
}
