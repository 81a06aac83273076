#pragma once
// The command registry: maps each command name to its handler, decodes the
// named arguments, runs synchronous handlers in place on the main thread and
// asynchronous ones as tasks on the runtime, and settles each call once.
#include "error/app_error.hpp"
#include "http/http_client.hpp"
#include "main/app_state.hpp"
#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace harbelle {

// One call as the shell hands it over.
struct CommandCall {
    std::string name;
    nlohmann::json args = nlohmann::json::object();  // named arguments (JSON payload)
    std::optional<std::string> raw_body;             // raw byte payload instead
    HeaderList headers;                              // request headers, names lower-cased
};

// JSON already written out, for records whose key order is part of the answer.
struct JsonText {
    std::string text;
};

// A command's answer: a JSON value, raw bytes, or JSON text kept in its order.
struct Answer {
    std::variant<nlohmann::json, std::string, JsonText> value;
    static Answer json(nlohmann::json v) { return Answer{std::move(v)}; }
    static Answer ordered(const nlohmann::ordered_json& v) { return Answer{JsonText{v.dump()}}; }
    // The answer as a JSON value (not for raw bytes).
    nlohmann::json as_json() const {
        if (const auto* text = std::get_if<JsonText>(&value)) return nlohmann::json::parse(text->text);
        return std::get<nlohmann::json>(value);
    }
    static Answer null() { return Answer{nlohmann::json(nullptr)}; }
    static Answer bytes(std::string b) { return Answer{std::move(b)}; }
    bool is_bytes() const { return std::holds_alternative<std::string>(value); }
};

// Settles the page's call exactly once: an answer, or one error text.
using Responder = std::function<void(std::expected<Answer, std::string>)>;

// What a handler gets: the state, the app handle and decoders for its arguments.
class CommandContext {
public:
    CommandContext(AppState* state, AppHandle* app, const CommandCall& call) : state_(state), app_(app), call_(call) {}

    AppState& state() const { return *state_; }
    AppHandle& app() const { return *app_; }
    const CommandCall& call() const { return call_; }

    Result<std::string> text(const char* key) const;
    Result<uint64_t> u64(const char* key) const;
    Result<bool> boolean(const char* key) const;
    Result<std::optional<std::string>> optional_text(const char* key) const;
    Result<std::optional<uint64_t>> optional_u64(const char* key) const;
    Result<std::vector<std::string>> text_list(const char* key) const;
    // One request header (commands that take raw bytes).
    std::optional<std::string> header(const char* name) const;

private:
    Result<const nlohmann::json*> lookup(const char* key, bool optional) const;
    AppError arg_error(const char* key, const std::string& reason) const;

    AppState* state_;
    AppHandle* app_;
    const CommandCall& call_;
};

enum class CommandKind { Sync, Async };
using CommandHandler = std::function<Result<Answer>(const CommandContext&)>;

// An asynchronous command whose first step runs on the main thread as the
// call is dispatched, before any later call: it notes what it must (e.g. the
// moment of arrival) and returns the body that runs as the task.
using StagedHandler = std::function<CommandHandler(const CommandContext&)>;

struct CommandEntry {
    CommandKind kind;
    CommandHandler handler;
    StagedHandler staged;  // set instead of `handler` for staged commands
};

class CommandRegistry {
public:
    void add(const std::string& name, CommandKind kind, CommandHandler handler);
    void add_staged(const std::string& name, StagedHandler stage);
    bool contains(const std::string& name) const { return table_.contains(name); }

    // Dispatches one call. Returns false when the name is not in the table
    // (the shell then rejects it as not found). Must be called on the main thread.
    bool dispatch(AppState* state, AppHandle* app, CommandCall call, Responder respond) const;

private:
    std::map<std::string, CommandEntry> table_;
};

// The text the shell rejects an unknown command with.
std::string command_not_found_text(const std::string& name);
// What a command that threw answers: `Other` naming the command (and logged).
AppError command_exception_error(const std::string& name, const std::string& what);

// Every module registers its own commands through one of these.
void register_core_commands(CommandRegistry& registry);
// The full table of the program.
CommandRegistry build_command_registry();

}  // namespace harbelle
