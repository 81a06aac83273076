/*
 * Tests CommandRegistry dispatch: argument decoding and its error texts, exact name lookup, scheme
 * validation in a core command, concurrency of async commands, and turning thrown exceptions into
 * error strings. The call helper turns callback-style dispatch into a blocking call using a mutex,
 * a condition variable and an optional that the callback fills.
 */
#include "commands/registry.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace harbelle;

namespace {
// Dispatches one call and waits for its answer (async commands answer on a worker).
std::expected<Answer, std::string> call(const CommandRegistry& reg, AppState* state, CommandCall c) {
    std::mutex m;
    std::condition_variable cv;
    // The optional records that an answer arrived. Waiting on has_value works even when the
    // callback runs before the wait starts.
    std::optional<std::expected<Answer, std::string>> out;
    const bool found = reg.dispatch(state, nullptr, std::move(c), [&](std::expected<Answer, std::string> a) {
        std::lock_guard lock(m);
        out = std::move(a);
        cv.notify_all();
    });
    // An unknown name answers "not found" at once, without waiting for a callback.
    if (!found) return std::unexpected("not found");
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return out.has_value(); });
    return *out;
}

CommandRegistry probe_registry() {
    CommandRegistry reg;
    // The probe decodes one required u64, one optional text and one text list and echoes them, so
    // each case exercises one decoder.
    reg.add("probe", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const uint64_t start = TRY(ctx.u64("start"));
        const auto parent = TRY(ctx.optional_text("parentId"));
        const auto paths = TRY(ctx.text_list("paths"));
        // nlohmann::json objects keep their keys sorted, which is why the expected dumps list n,
        // parent and start in that order.
        return Answer::json({{"start", start}, {"parent", parent ? *parent : "<none>"}, {"n", paths.size()}});
    });
    return reg;
}
}  // namespace

TEST(RegistryTest, ArgumentDecoding) {
    const CommandRegistry reg = probe_registry();
    struct Case {
        const char* args;
        const char* expect;  // JSON answer, or the argument key named in the error
        bool ok;
    };
    // Rows show that a null parentId counts as absent, unknown keys such as extra are ignored, and
    // the largest uint64 is accepted. A fractional, negative, string or missing start is refused,
    // and a wrongly typed parentId or list item names that key.
    const Case cases[] = {
        {R"({"start": 5, "paths": []})", R"({"n":0,"parent":"<none>","start":5})", true},
        {R"({"start": 5, "parentId": null, "paths": ["a"], "extra": 1})", R"({"n":1,"parent":"<none>","start":5})", true},
        {R"({"start": 18446744073709551615, "parentId": "p", "paths": []})",
         R"({"n":0,"parent":"p","start":18446744073709551615})", true},
        {R"({"start": 1.5, "paths": []})", "start", false},
        {R"({"start": -1, "paths": []})", "start", false},
        {R"({"start": "1", "paths": []})", "start", false},
        {R"({"paths": []})", "start", false},
        {R"({"start": 1, "parentId": 3, "paths": []})", "parentId", false},
        {R"({"start": 1, "paths": ["a", 2]})", "paths", false},
    };
    for (const auto& c : cases) {
        CommandCall cc{"probe", nlohmann::json::parse(c.args)};
        auto answer = call(reg, nullptr, cc);
        if (c.ok) {
            ASSERT_TRUE(answer) << c.args << " -> " << answer.error();
            EXPECT_EQ(std::get<nlohmann::json>(answer->value).dump(), c.expect) << c.args;
        } else {
            ASSERT_FALSE(answer) << c.args;
            // A failed decode must name both the argument key and the command.
            EXPECT_NE(answer.error().find(c.expect), std::string::npos) << answer.error();
            EXPECT_NE(answer.error().find("probe"), std::string::npos) << answer.error();
        }
    }
    // A call built with null arguments and a byte payload is refused by a command that decodes
    // JSON arguments.
    CommandCall raw{"probe", nullptr, std::string("bytes")};
    EXPECT_FALSE(call(reg, nullptr, raw));
}

TEST(RegistryTest, NamesMatchExactlyAndCoreCommandsAnswer) {
    const CommandRegistry reg = build_command_registry();
    AppState state;
    state.device_id = "abc";
    // Lookup is case-sensitive, so Device_id is not device_id.
    EXPECT_FALSE(reg.contains("Device_id"));
    auto id = call(reg, &state, CommandCall{"device_id"});
    ASSERT_TRUE(id);
    EXPECT_EQ(std::get<nlohmann::json>(id->value), "abc");
    // Each of these scheme names is refused with the same code: empty, with capitals, a leading
    // digit, an underscore or a dot.
    for (const char* bad : {"", "Bad", "9lives", "a_b", "a.b"}) {
        auto r = call(reg, &state, CommandCall{"register_desktop_scheme", {{"scheme", bad}}});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "DESKTOP_SCHEME_INVALID");
    }
    EXPECT_EQ(command_not_found_text("Device_id"), "未找到命令：Device_id");
}

TEST(RegistryTest, SlowAsyncCallsDoNotHoldOthers) {
    CommandRegistry reg;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int settled = 0;
    // Every slow call holds its worker on the condition variable until release is set.
    reg.add("slow", CommandKind::Async, [&](const CommandContext&) -> Result<Answer> {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        return Answer::null();
    });
    reg.add("fast", CommandKind::Async, [](const CommandContext&) -> Result<Answer> { return Answer::json(1); });
    for (int i = 0; i < 100; ++i)
        reg.dispatch(nullptr, nullptr, CommandCall{"slow"}, [&](auto) {
            std::lock_guard lock(m);
            ++settled;
            cv.notify_all();
        });
    // With 100 slow calls still blocked, the fast call must still answer, so slow async calls do
    // not hold the others.
    auto fast = call(reg, nullptr, CommandCall{"fast"});
    EXPECT_TRUE(fast);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    std::unique_lock lock(m);
    // Waits for all 100 slow calls to settle so none outlives the locals its closures capture.
    cv.wait(lock, [&] { return settled == 100; });
}

TEST(RegistryTest, AnExceptionNeverLeavesACommand) {
    CommandRegistry reg;
    // Three kinds of throw are covered: std exceptions from an async and a sync command, and a
    // thrown int.
    reg.add("throws_async", CommandKind::Async, [](const CommandContext&) -> Result<Answer> { throw std::bad_alloc(); });
    reg.add("throws_sync", CommandKind::Sync,
            [](const CommandContext&) -> Result<Answer> { throw std::runtime_error("boom"); });
    reg.add("throws_other", CommandKind::Async, [](const CommandContext&) -> Result<Answer> { throw 42; });
    // The error names the command and carries what(), or "unknown exception" when the thrown value
    // is not a std::exception.
    EXPECT_EQ(call(reg, nullptr, {"throws_async", nlohmann::json::object()}).error(),
              "命令 throws_async 执行失败：std::bad_alloc");
    EXPECT_EQ(call(reg, nullptr, {"throws_sync", nlohmann::json::object()}).error(), "命令 throws_sync 执行失败：boom");
    EXPECT_EQ(call(reg, nullptr, {"throws_other", nlohmann::json::object()}).error(),
              "命令 throws_other 执行失败：unknown exception");
}
