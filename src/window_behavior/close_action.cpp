/*
 * Validates and stores the window close choice in app_meta, accepting only "exit" or "tray".
 */
#include "window_behavior/close_action.hpp"

namespace harbelle {

Result<std::string> parse_close_action(std::string_view text) {
    if (text == "exit" || text == "tray") return std::string(text);
    return fail(AppError::other("不支持的关闭去向"));
}

Result<std::optional<std::string>> read_close_preference(Storage& store) {
    auto stored = TRY(meta_get(store, kCloseActionKey));
    // An unknown stored text reads as no choice instead of failing the read.
    if (!stored || !parse_close_action(*stored)) return std::optional<std::string>{};
    return stored;
}

Status store_close_preference(Storage& store, std::string_view action) {
    const auto accepted = TRY(parse_close_action(action));
    return meta_set(store, kCloseActionKey, accepted);
}

}  // namespace harbelle
