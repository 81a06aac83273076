#pragma once
// The two ways a launch from outside brings the running instance forward:
// a deep link and a second start of the program.
#include "shell/app_handle.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbelle {

// The URLs of a "deep-link://new-url" payload: a JSON array of URL texts.
// None when the payload is not JSON, not an array of texts, or holds a non-URL.
std::optional<std::vector<std::string>> parse_deep_link_payload(std::string_view payload);

// Deep-link event: a valid payload brings the main window forward.
void on_deep_link_open(AppHandle& app, std::string_view payload);
// A second start of the program: the running instance comes forward.
void on_second_instance(AppHandle& app);

}  // namespace harbelle
