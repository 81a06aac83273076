/*
 * Starts the development service as a child Node process, learns its origin and certificate from
 * its log, then talks to it over HTTPS. start must succeed before admin or client are used, since
 * origin_ and client_ are only set there; stop ends the child, and the destructor calls it.
 */
#include "dev_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern "C" char** environ;

namespace harbelle::testing {

using namespace std::chrono_literals;

bool DevService::start() {
    const auto service = std::filesystem::path(HARBELLE_SOURCE_DIR) / "devservice";
    // Without the service's installed packages start answers false before spawning anything.
    if (!std::filesystem::exists(service / "node_modules" / "oidc-provider")) return false;
    const std::string data = data_.path().string();
    // Its output goes to a file in its data folder: nothing breaks when we stop reading.
    const std::string log_path = data + "/service.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 becomes the log file and 2 a copy of it, so both streams land in one file.
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string main_js = (service / "src" / "main.js").string();
    const char* argv[] = {"node", main_js.c_str(), "--data", data.c_str(), "--port", "0", "--quiet", nullptr};
    const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    // "DEVSERVICE READY <origin> ca=<path> port=<port>"
    std::string text;
    // Rereads the whole log every 100 ms for up to 30 s; the ready line counts only once its
    // newline has arrived, so a half-written origin is never parsed.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        std::ifstream log(log_path);
        text.assign(std::istreambuf_iterator<char>(log), {});
        const size_t ready = text.find("DEVSERVICE READY ");
        if (ready != std::string::npos && text.find('\n', ready) != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    const size_t at = text.find("DEVSERVICE READY ");
    if (at == std::string::npos) return false;
    // 17 is the length of "DEVSERVICE READY "; the next two words are the origin and the "ca="
    // token, whose first three characters are dropped below.
    std::istringstream line(text.substr(at + 17));
    std::string ca;
    line >> origin_ >> ca;
    ca_path_ = ca.substr(3);
    std::ifstream file(ca_path_);
    ca_pem_.assign(std::istreambuf_iterator<char>(file), {});
    auto client = HttpClient::create(HttpOptions{15000ms, 16, ca_pem_});
    // An empty certificate text fails start even when the client was made.
    if (!client || ca_pem_.empty()) return false;
    client_ = *client;
    return true;
}

void DevService::stop() {
    // waitpid waits for the child to exit after SIGTERM; setting pid_ to -1 makes a second stop,
    // as from the destructor, do nothing.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

nlohmann::json DevService::admin(const std::string& method, const std::string& path, const nlohmann::json& body) {
    HttpRequest r;
    r.method = method;
    r.url = origin_ + path;
    if (!body.is_null()) {
        r.body = body.dump();
        r.headers = {{"Content-Type", "application/json"}};
    }
    auto response = client_->send(r);
    if (!response || response->body.empty()) return nullptr;
    // Parsed without exceptions: a body that is not JSON comes back as a discarded value, not null
    // and not a throw.
    return nlohmann::json::parse(response->body, nullptr, false);
}

}  // namespace harbelle::testing
