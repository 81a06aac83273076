/*
 * Registers the transfer commands: cancel and finish commands over the state's shared cancel-token
 * registry, local file commands, upload-journal commands on the store, and then the download
 * commands from their own module. Every command added in this file is Async, so each runs as a
 * task on the runtime rather than in place on the main thread. Long-running commands subscribe a
 * flag under the task's key, and a part upload also under a per-attempt key from part_attempt_key.
 * The page can then stop one attempt or the whole task through the cancel_* commands, and drop the
 * keys through the finish_* commands.
 */
#include "commands/transfer_commands.hpp"

#include "commands/download_commands.hpp"
#include "hasher/sha256_file.hpp"
#include "storage/upload_journal.hpp"
#include "transfer/blocking.hpp"
#include "transfer/cancel_registry.hpp"
#include "transfer/local_files.hpp"
#include "transfer/part_upload.hpp"

namespace harbelle {

namespace {

// Hashes on the blocking pool. The flag subscribed under taskId is copied into the job, so
// cancel_upload with the same taskId reaches sha256_file while it reads. There are two failure
// layers: the pool's own error, and sha256_file's Result, which TRY unwraps into the digest
// answer.
Result<Answer> hash_file_command(const CommandContext& ctx) {
    const std::string path = TRY(ctx.text("path"));
    const std::string task_id = TRY(ctx.text("taskId"));
    Flag flag = subscribe_cancel(ctx.state().cancel_tokens, task_id);
    auto digest = on_blocking_pool<Result<std::string>>([path, flag] { return sha256_file(path, *flag); });
    // The pool reports a plain string, so it becomes an Other error whose text is this prefix
    // followed by that string; Other's display() returns the message as is, so the page sees it
    // verbatim.
    if (!digest) return fail(AppError::other("哈希任务失败：" + digest.error()));
    return Answer::json(TRY(std::move(*digest)));
}

// Sends the part described by path, url, start and end through put_part on the state's shared HTTP
// client. All six arguments are decoded before any flag is subscribed, so a missing one fails
// without touching the registry.
Result<Answer> put_part_command(const CommandContext& ctx) {
    PartRequest part;
    part.path = TRY(ctx.text("path"));
    part.url = TRY(ctx.text("url"));
    part.start = TRY(ctx.u64("start"));
    part.end = TRY(ctx.u64("end"));
    const std::string task_id = TRY(ctx.text("taskId"));
    const std::string attempt_id = TRY(ctx.text("attemptId"));
    auto& registry = ctx.state().cancel_tokens;
    // Two flags: the task flag lets cancel_upload stop every part of the task, while the attempt
    // flag lets cancel_upload_attempt stop only this try.
    Flag task_flag = subscribe_cancel(registry, task_id);
    // This key must match the one cancel_upload_attempt and finish_upload_part build from the same
    // taskId and attemptId.
    Flag attempt_flag = subscribe_cancel(registry, part_attempt_key(task_id, attempt_id));
    return Answer::json(TRY(put_part(*ctx.state().client, part, task_flag, attempt_flag)));
}

// The commands here only forward a key built from their arguments to the registry helpers,
// answering null on success or the argument error if a required id is missing.
void register_cancel_commands(CommandRegistry& registry) {
    registry.add("cancel_upload", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        cancel_key(ctx.state().cancel_tokens, TRY(ctx.text("taskId")));
        return Answer::null();
    });
    registry.add("cancel_upload_attempt", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string task_id = TRY(ctx.text("taskId"));
        const std::string attempt_id = TRY(ctx.text("attemptId"));
        cancel_key(ctx.state().cancel_tokens, part_attempt_key(task_id, attempt_id));
        return Answer::null();
    });
    // Only the attempt key is dropped here, through remove_key; the task key stays for the task's
    // other parts until finish_upload.
    registry.add("finish_upload_part", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string task_id = TRY(ctx.text("taskId"));
        const std::string attempt_id = TRY(ctx.text("attemptId"));
        remove_key(ctx.state().cancel_tokens, part_attempt_key(task_id, attempt_id));
        return Answer::null();
    });
    // Takes only taskId; finish_upload_keys is handed the task id alone, not any attempt id.
    registry.add("finish_upload", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        finish_upload_keys(ctx.state().cancel_tokens, TRY(ctx.text("taskId")));
        return Answer::null();
    });
    // Uses the same registry and the same bare taskId key as cancel_upload, so an upload and a
    // download given one taskId share a key.
    registry.add("cancel_download", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        cancel_key(ctx.state().cancel_tokens, TRY(ctx.text("taskId")));
        return Answer::null();
    });
    // Unlike the upload commands, the download's key is ended through close_key rather than
    // remove_key or finish_upload_keys.
    registry.add("finish_download", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        close_key(ctx.state().cancel_tokens, TRY(ctx.text("taskId")));
        return Answer::null();
    });
}

void register_local_file_commands(CommandRegistry& registry) {
    registry.add("file_info", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        // Nested TRY: a missing path fails first, then any error from file_info; the result goes
        // out as ordered JSON so its key order is kept.
        return Answer::ordered(to_json(TRY(file_info(TRY(ctx.text("path"))))));
    });
    registry.add("scan_upload_paths", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        return Answer::ordered(to_json(TRY(scan_upload_paths(TRY(ctx.text_list("paths"))))));
    });
    // Answers raw bytes rather than JSON, so the answer cannot go through as_json(); maxBytes is
    // required and passed to read_file_bytes unchanged.
    registry.add("read_file_bytes", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string path = TRY(ctx.text("path"));
        const uint64_t max_bytes = TRY(ctx.u64("maxBytes"));
        return Answer::bytes(TRY(read_file_bytes(path, max_bytes)));
    });
    registry.add("hash_file", CommandKind::Async, hash_file_command);
    registry.add("put_part", CommandKind::Async, put_part_command);
}

void register_journal_commands(CommandRegistry& registry) {
    // parentId and accountId may be absent and stay empty optionals; every other field is
    // required, so a missing one fails before the store is touched.
    registry.add("register_upload_task", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        PendingUploadTask task;
        task.task_id = TRY(ctx.text("taskId"));
        task.local_path = TRY(ctx.text("localPath"));
        task.parent_id = TRY(ctx.optional_text("parentId"));
        task.client_request_id = TRY(ctx.text("clientRequestId"));
        task.account_id = TRY(ctx.optional_text("accountId"));
        TRY_VOID(register_upload_task(*ctx.state().store, task));
        return Answer::null();
    });
    registry.add("settle_upload_task", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string task_id = TRY(ctx.text("taskId"));
        const std::string outcome = TRY(ctx.text("outcome"));
        TRY_VOID(settle_upload_task(*ctx.state().store, task_id, outcome));
        return Answer::null();
    });
    registry.add("list_pending_upload_tasks", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // An absent accountId is passed on as an empty optional, leaving the choice of tasks to
        // list_pending_upload_tasks.
        const auto account_id = TRY(ctx.optional_text("accountId"));
        for (const auto& task : TRY(list_pending_upload_tasks(*ctx.state().store, account_id)))
            out.push_back(to_json(task));
        return Answer::ordered(out);
    });
    registry.add("settle_unowned_upload_tasks", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        const auto account_id = TRY(ctx.optional_text("accountId"));
        for (const auto& task : TRY(settle_unowned_upload_tasks(*ctx.state().store, account_id)))
            out.push_back(to_json(task));
        return Answer::ordered(out);
    });
    registry.add("list_local_index", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        // With no limit argument the store is asked with 100; a given limit, including 0, is
        // passed unchanged.
        const uint64_t limit = TRY(ctx.optional_u64("limit")).value_or(100);
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& entry : TRY(list_local_index(*ctx.state().store, limit))) out.push_back(to_json(entry));
        return Answer::ordered(out);
    });
}

}  // namespace

// Downloads register last, after the cancel, local file and journal commands added here.
void register_transfer_commands(CommandRegistry& registry) {
    register_cancel_commands(registry);
    register_local_file_commands(registry);
    register_journal_commands(registry);
    register_download_commands(registry);
}

}  // namespace harbelle
