/*
 * Holds the command table and runs calls against it. CommandContext reads typed named arguments
 * and headers from one call, turning a missing or wrongly typed value into an error that names the
 * command and the key. dispatch looks up the name, lets a staged entry build the handler from the
 * call first, and wraps the handler so that exceptions become errors. A Sync command then answers
 * on the calling thread, and an Async one answers later from a task spawned on the runtime.
 */
#include "commands/registry.hpp"

#include "error/log.hpp"
#include "shell/runtime.hpp"

#include <memory>

namespace harbelle {

namespace {
// Describes a JSON value for argument errors; numbers include their value, e.g. "the number 3.5",
// and unsigned integers take the integer branch.
std::string json_type_name(const nlohmann::json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number_float()) return "the number " + v.dump();
    if (v.is_number_integer()) return "the number " + v.dump();
    if (v.is_string()) return "a string";
    if (v.is_array()) return "an array";
    return "an object";
}
}  // namespace

// Logs the exception at error level and answers an error naming the command and the exception
// text.
AppError command_exception_error(const std::string& name, const std::string& what) {
    log::event(log::Level::Error, "harbelle_desktop::commands", "命令异常结束", {{"command", name}, {"error", what}});
    return AppError::other("命令 " + name + " 执行失败：" + what);
}

std::string command_not_found_text(const std::string& name) { return "未找到命令：" + name; }

AppError CommandContext::arg_error(const char* key, const std::string& reason) const {
    return AppError::other("命令 " + call_.name + " 的参数 " + key + " 无效：" + reason);
}

// A call with a raw body fails every named lookup, and the arguments must be a JSON object. For an
// optional key a missing key or a null value both give nullptr, read as absent; for a required key
// a null is found and then fails the caller's type check.
Result<const nlohmann::json*> CommandContext::lookup(const char* key, bool optional) const {
    if (call_.raw_body) return fail(arg_error(key, "this command takes named arguments, not raw bytes"));
    if (!call_.args.is_object()) return fail(arg_error(key, "the arguments are not a JSON object"));
    auto it = call_.args.find(key);
    if (it == call_.args.end() || (optional && it->is_null())) {
        if (optional) return nullptr;
        return fail(arg_error(key, "missing field `" + std::string(key) + "`"));
    }
    return &*it;
}

Result<std::string> CommandContext::text(const char* key) const {
    const auto* v = TRY(lookup(key, false));
    if (!v->is_string()) return fail(arg_error(key, "expected a string, got " + json_type_name(*v)));
    return v->get<std::string>();
}

Result<uint64_t> CommandContext::u64(const char* key) const {
    const auto* v = TRY(lookup(key, false));
    // Unsigned JSON numbers pass directly and signed ones only when not negative; -1 and 2.5 both
    // fail.
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return fail(arg_error(key, "expected a non-negative integer (u64), got " + json_type_name(*v)));
}

Result<bool> CommandContext::boolean(const char* key) const {
    const auto* v = TRY(lookup(key, false));
    if (!v->is_boolean()) return fail(arg_error(key, "expected a boolean, got " + json_type_name(*v)));
    return v->get<bool>();
}

Result<std::optional<std::string>> CommandContext::optional_text(const char* key) const {
    const auto* v = TRY(lookup(key, true));
    if (!v) return std::nullopt;
    if (!v->is_string()) return fail(arg_error(key, "expected a string, got " + json_type_name(*v)));
    return v->get<std::string>();
}

Result<std::optional<uint64_t>> CommandContext::optional_u64(const char* key) const {
    const auto* v = TRY(lookup(key, true));
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return fail(arg_error(key, "expected a non-negative integer, got " + json_type_name(*v)));
}

Result<std::vector<std::string>> CommandContext::text_list(const char* key) const {
    const auto* v = TRY(lookup(key, false));
    if (!v->is_array()) return fail(arg_error(key, "expected a list of strings, got " + json_type_name(*v)));
    std::vector<std::string> out;
    // The first item that is not a string fails the whole list.
    for (const auto& item : *v) {
        if (!item.is_string()) return fail(arg_error(key, "expected a list of strings, got an item of " + json_type_name(item)));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Only the name asked for is lowered; stored header names are compared as they are, so only
// lower-case ones can match, and the first match wins.
std::optional<std::string> CommandContext::header(const char* name) const {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [k, v] : call_.headers)
        if (k == lower) return v;
    return std::nullopt;
}

// Adding a name that is already present replaces its entry.
void CommandRegistry::add(const std::string& name, CommandKind kind, CommandHandler handler) {
    table_[name] = CommandEntry{kind, std::move(handler), {}};
}

void CommandRegistry::add_staged(const std::string& name, StagedHandler stage) {
    // Staged entries are always asynchronous and hold no handler of their own; their stage builds
    // one for each call.
    table_[name] = CommandEntry{CommandKind::Async, {}, std::move(stage)};
}

bool CommandRegistry::dispatch(AppState* state, AppHandle* app, CommandCall call, Responder respond) const {
    auto it = table_.find(call.name);
    // false tells the caller the name is unknown, and respond is never called for it.
    if (it == table_.end()) return false;
    const CommandEntry& entry = it->second;
    CommandHandler handler = entry.handler;
    // The stage runs on the calling thread and sees the call before it is moved into an
    // asynchronous task.
    if (entry.staged) handler = entry.staged(CommandContext(state, app, call));
    // run holds its own copy of the handler, so the task can outlive this call.
    auto run = [state, app, handler](const CommandCall& c) -> std::expected<Answer, std::string> {
        // No exception ever leaves a command: it would end the whole program.
        Result<Answer> result = fail(AppError::other(""));
        try {
            CommandContext ctx(state, app, c);
            result = handler(ctx);
        } catch (const std::exception& e) {
            result = fail(command_exception_error(c.name, e.what()));
        } catch (...) {
            result = fail(command_exception_error(c.name, "unknown exception"));
        }
        // An error leaves as its display text.
        if (!result) return std::unexpected(result.error().display());
        return std::move(*result);
    };
    // A Sync command answers before dispatch returns.
    if (entry.kind == CommandKind::Sync) {
        respond(run(call));
        return true;
    }
    // The call moves into shared storage that the spawned task keeps alive; dispatch returns true
    // at once, and respond runs later on the runtime.
    auto shared_call = std::make_shared<CommandCall>(std::move(call));
    rt::spawn([run, shared_call, respond = std::move(respond)] { respond(run(*shared_call)); });
    return true;
}

}  // namespace harbelle
