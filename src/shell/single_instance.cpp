/*
 * Builds the per-user socket path, turns a launch request into one compact JSON line and back, and
 * picks out the arguments that are deep links.
 */
#include "shell/single_instance.hpp"

#include <unistd.h>

namespace harbelle {

// The uid keeps users apart in a shared folder: runtime_dir "/tmp", identifier "app" and uid 1000
// give "/tmp/app-1000.sock".
std::string single_instance_socket_path(const std::string& runtime_dir, const std::string& identifier) {
    return runtime_dir + "/" + identifier + "-" + std::to_string(getuid()) + ".sock";
}

std::string encode_launch_request(const LaunchRequest& request) {
    // A compact dump that replaces invalid UTF-8 instead of throwing; the trailing newline is
    // where the reader stops.
    return nlohmann::json{{"args", request.args}, {"cwd", request.cwd}}.dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace) +
           "\n";
}

std::optional<LaunchRequest> decode_launch_request(const std::string& line) {
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto args = doc.find("args");
    const auto cwd = doc.find("cwd");
    if (args == doc.end() || !args->is_array() || cwd == doc.end() || !cwd->is_string()) return std::nullopt;
    LaunchRequest out;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        out.args.push_back(a.get<std::string>());
    }
    out.cwd = cwd->get<std::string>();
    return out;
}

std::vector<std::string> deep_link_arguments(const std::vector<std::string>& args,
                                             const std::vector<std::string>& schemes) {
    std::vector<std::string> urls;
    for (const auto& arg : args)
        for (const auto& scheme : schemes)
            if (arg.size() > scheme.size() && arg.compare(0, scheme.size(), scheme) == 0 && arg[scheme.size()] == ':')
                urls.push_back(arg);
    return urls;
}

}  // namespace harbelle
