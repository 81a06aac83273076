/*
 * Registers the asynchronous commands that download to a file, read remote bytes or a byte range
 * into the answer, upload a raw body, fetch and remove preview sources and widen the asset read
 * scope. Each handler reads its named arguments from the command context, works through the shared
 * HTTP client in application state and answers null, bytes or JSON. Argument errors and failed
 * operations leave through TRY as the command's error.
 */
#include "commands/download_commands.hpp"

#include "transfer/asset_scope.hpp"
#include "transfer/blocking.hpp"
#include "transfer/cancel_registry.hpp"
#include "transfer/download.hpp"
#include "transfer/preview_source.hpp"
#include "transfer/remote_reads.hpp"

#include <climits>
#include <cstdlib>
#include <memory>

namespace harbelle {

namespace {

Result<Answer> download_file_command(const CommandContext& ctx) {
    const std::string url = TRY(ctx.text("url"));
    const std::string dest = TRY(ctx.text("dest"));
    const std::string task_id = TRY(ctx.text("taskId"));
    // Progress events go to the app tagged with the task id.
    DownloadProgressEmitter emitter(ctx.app(), task_id);
    // The cancel flag is taken from the shared cancel-token registry under the task id and passed
    // to the download.
    Flag cancel = subscribe_cancel(ctx.state().cancel_tokens, task_id);
    TRY_VOID(download_to_file(*ctx.state().client, url, dest, cancel, std::ref(emitter)));
    return Answer::null();
}

Result<Answer> put_object_bytes_command(const CommandContext& ctx) {
    // This command takes a raw body rather than named arguments; the URL and content type come
    // from headers instead.
    if (!ctx.call().raw_body) return fail(AppError::other("预览对象必须以二进制传入"));
    const auto url = ctx.header("x-put-url");
    if (!url || !is_visible_ascii(*url)) return fail(AppError::other("缺少请求头 x-put-url"));
    const auto content_type = ctx.header("x-content-type");
    if (!content_type || !is_visible_ascii(*content_type)) return fail(AppError::other("缺少请求头 x-content-type"));
    TRY_VOID(put_object_bytes(*ctx.state().client, *url, *content_type, *ctx.call().raw_body));
    return Answer::null();
}

Result<Answer> allow_asset_read_command(const CommandContext& ctx) {
    // The path must pass the scope check as given and again after realpath resolves links and
    // relative parts; either refusal fails with ASSET_SCOPE_DENIED.
    const std::string path = TRY(ctx.text("path"));
    if (auto allowed = allow_asset_path(path); !allowed)
        return fail(AppError::other("ASSET_SCOPE_DENIED: " + allowed.error()));
    // realpath runs on the blocking pool; its malloc'd result is released by the unique_ptr
    // through free.
    auto canonical = on_blocking_pool<std::optional<std::string>>([path]() -> std::optional<std::string> {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        if (!resolved) return std::nullopt;
        return std::string(resolved.get());
    });
    // A path that cannot be resolved stays allowed as passed.
    if (!canonical || !*canonical) return Answer::null();
    if (auto allowed = allow_asset_path(**canonical); !allowed)
        return fail(AppError::other("ASSET_SCOPE_DENIED: " + allowed.error()));
    return Answer::null();
}

}  // namespace

void register_download_commands(CommandRegistry& registry) {
    registry.add("download_file", CommandKind::Async, download_file_command);
    registry.add("read_remote_bytes", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string url = TRY(ctx.text("url"));
        // maxBytes must be a non-negative integer, and the bytes read are the answer.
        const uint64_t max_bytes = TRY(ctx.u64("maxBytes"));
        return Answer::bytes(TRY(read_remote_bytes(*ctx.state().client, url, max_bytes)));
    });
    registry.add("read_remote_range", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string url = TRY(ctx.text("url"));
        const uint64_t start = TRY(ctx.u64("start"));
        const uint64_t end = TRY(ctx.u64("end"));
        // start and end go to read_remote_range as given.
        return Answer::bytes(TRY(read_remote_range(*ctx.state().client, url, start, end)));
    });
    registry.add("put_object_bytes", CommandKind::Async, put_object_bytes_command);
    registry.add("download_preview_source", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string url = TRY(ctx.text("url"));
        const std::string file_name = TRY(ctx.text("fileName"));
        // The preview source's result is answered as JSON.
        return Answer::json(TRY(download_preview_source(*ctx.state().client, url, file_name)));
    });
    registry.add("allow_asset_read", CommandKind::Async, allow_asset_read_command);
    registry.add("remove_preview_source", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        TRY_VOID(remove_preview_source(TRY(ctx.text("path"))));
        return Answer::null();
    });
}

}  // namespace harbelle
