#pragma once
// Runs one piece of file work on the runtime's blocking pool and waits for it.
// A task that throws (out of memory, say) answers its text instead of a value.
#include "shell/runtime.hpp"

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace harbelle {

template <class T>
std::expected<T, std::string> on_blocking_pool(std::function<T()> work) {
    auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = promise->get_future();
    rt::spawn_blocking([promise, work = std::move(work)]() mutable {
        try {
            promise->set_value(work());
        } catch (const std::exception& e) {
            promise->set_value(std::unexpected(std::string(e.what())));
        } catch (...) {
            promise->set_value(std::unexpected(std::string("unknown failure")));
        }
    });
    return future.get();
}

}  // namespace harbelle
