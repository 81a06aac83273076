// Process entry: logging, the application context (built on its own thread
// with an 8 MiB stack), the command registry, then the shell's loop.
#include "commands/registry.hpp"
#include "error/log.hpp"
#include "main/app_context.hpp"
#include "main/setup.hpp"
#include "shell/shell.hpp"
#include "window_behavior/launch_events.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

using namespace harbelle;

namespace {

std::expected<ApplicationContext, std::string> build_context_on_big_stack() {
    struct Job {
        std::optional<std::expected<ApplicationContext, std::string>> result;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            static_cast<Job*>(p)->result = build_application_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(std::string("无法创建应用上下文线程：") + std::strerror(rc));
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    log::init_from_env();

    auto context = build_context_on_big_stack();
    if (!context) fatal("应用上下文构建失败：" + context.error());

    static const CommandRegistry registry = build_command_registry();
    static std::unique_ptr<AppState> state;
    static AppHandle* app_handle = nullptr;

    static const std::vector<WindowDefinition> windows = context->windows;

    ShellConfig config;
    config.context = std::move(*context);
#ifdef HARBELLE_DEVELOPER_BUILD
    config.automation = has_flag(argc, argv, "--automation");
#else
    (void)has_flag;
#endif
    config.setup = [](AppHandle& app) {
        app_handle = &app;
        return setup_app(app, state, windows);
    };
    config.second_instance = [](AppHandle& app) { on_second_instance(app); };
    config.dispatch = [](CommandCall call, Responder respond) {
        return registry.dispatch(state.get(), app_handle, std::move(call), std::move(respond));
    };
    const int code = run_shell(argc, argv, std::move(config));
    // Workers may still be running (part uploads, hashes, a sign-in, an update
    // check): static destruction would take the state from under them. Their
    // work is abandoned anyway, so end here with what is written flushed.
    std::fflush(nullptr);
    std::_Exit(code);
}
