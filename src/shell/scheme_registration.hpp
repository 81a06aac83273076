#pragma once
// Per-user registration of a URL scheme handler: a .desktop entry for
// x-scheme-handler/<scheme> and the default-handler line in mimeapps.list.
#include <expected>
#include <filesystem>
#include <string>

namespace harbelle {

struct SchemeRegistration {
    std::string scheme;      // already validated
    std::string identifier;  // bundle identifier
    std::filesystem::path executable;
};

// Writes (again) both files under the XDG data and config folders of the
// current user. The error is a readable text.
std::expected<void, std::string> register_scheme_handler(const SchemeRegistration& reg);

}  // namespace harbelle
