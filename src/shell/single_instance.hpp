#pragma once
// The single-instance guard: the first start listens on a Unix socket named by
// the bundle identifier and the user; a later start hands its arguments over
// that socket and exits. Only a peer of the same user is heard.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harbelle {

struct LaunchRequest {
    std::vector<std::string> args;  // without the program name
    std::string cwd;
};

// The socket's path in the user's runtime folder.
std::string single_instance_socket_path(const std::string& runtime_dir, const std::string& identifier);

// The wire form of a launch request (one JSON line) and its parse.
std::string encode_launch_request(const LaunchRequest& request);
std::optional<LaunchRequest> decode_launch_request(const std::string& line);

// The arguments that are addresses of one of the desktop schemes ("scheme:...").
std::vector<std::string> deep_link_arguments(const std::vector<std::string>& args,
                                             const std::vector<std::string>& schemes);

enum class InstanceClaim { Primary, Forwarded, Unguarded };

// Claims the instance: Forwarded when a running instance took the request,
// Primary when this process now listens (`on_launch` then runs on the GLib
// main loop for every later start), Unguarded when no socket could be made.
InstanceClaim claim_single_instance(const std::string& socket_path, const LaunchRequest& self,
                                    std::function<void(LaunchRequest)> on_launch);

}  // namespace harbelle
