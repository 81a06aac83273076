/*
 * Accepts a scheme only if it starts with a lowercase ASCII letter and continues with lowercase
 * letters, digits or hyphens.
 */
#include "sso/desktop_scheme.hpp"

namespace harbelle {
bool is_valid_desktop_scheme(std::string_view scheme) {
    if (scheme.empty() || scheme[0] < 'a' || scheme[0] > 'z') return false;
    for (char c : scheme.substr(1)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}
}  // namespace harbelle
