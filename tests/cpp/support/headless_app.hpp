#pragma once
// An AppHandle without a display: records every emitted event and runs
// main-loop work in place. For tests of commands that emit or need folders.
#include "shell/app_handle.hpp"

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace harbelle::testing {

class HeadlessApp : public AppHandle {
public:
    explicit HeadlessApp(std::filesystem::path data_dir = {}) : data_dir_(std::move(data_dir)) {}

    void emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({event, payload, payload.dump()});
    }
    // Keeps the payload's text as sent, so tests can check its key order.
    void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) override {
        const std::string text = payload.dump();
        std::lock_guard lock(mutex_);
        events_.push_back({event, nlohmann::json::parse(text), text});
    }
    Window* main_window() override { return nullptr; }
    void run_on_main(std::function<void()> fn) override { fn(); }
    void exit(int code) override { exit_code_ = code; }
    std::filesystem::path app_data_dir() const override { return data_dir_; }
    std::filesystem::path executable_path() const override { return "/proc/self/exe"; }
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        return {};
    }

    // Payloads of every event named `event`, in emission order.
    std::vector<nlohmann::json> events(const std::string& event) const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& sent : events_)
            if (sent.name == event) out.push_back(sent.payload);
        return out;
    }
    // The same payloads as the pages receive them: JSON text, keys in the order sent.
    std::vector<std::string> event_texts(const std::string& event) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& sent : events_)
            if (sent.name == event) out.push_back(sent.text);
        return out;
    }
    int exit_code() const { return exit_code_; }
    std::vector<std::string> opened_urls() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    std::filesystem::path data_dir_;
    mutable std::mutex mutex_;
    struct SentEvent {
        std::string name;
        nlohmann::json payload;
        std::string text;
    };
    std::vector<SentEvent> events_;
    std::vector<std::string> opened_;
    int exit_code_ = -1;
};

}  // namespace harbelle::testing
