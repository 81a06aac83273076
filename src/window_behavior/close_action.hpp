#pragma once
// The remembered close choice: "exit" or "tray", under "window_close_action".
#include "error/app_error.hpp"
#include "storage/storage.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace harbelle {

inline constexpr const char* kCloseActionKey = "window_close_action";

// Accepts exactly "exit" or "tray"; anything else is "不支持的关闭去向".
Result<std::string> parse_close_action(std::string_view text);

// The stored choice, or none when nothing (or an unknown text) is stored.
Result<std::optional<std::string>> read_close_preference(Storage& store);
// Checks and stores a choice; a rejected value stores nothing.
Status store_close_preference(Storage& store, std::string_view action);

}  // namespace harbelle
