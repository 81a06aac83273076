/*
 * Decides with one regular expression whether the opener may pass an address on.
 */
#include "shell/platform_commands.hpp"

#include <regex>

namespace harbelle {

bool opener_accepts(const std::string& address) {
    static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(address, rule);
}

}  // namespace harbelle
