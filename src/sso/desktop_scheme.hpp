#pragma once
#include <string_view>

namespace harbelle {
// A desktop URL scheme: not empty, a-z first, then a-z, 0-9 or "-".
bool is_valid_desktop_scheme(std::string_view scheme);
}
