/*
 * Registers the current user's program as the handler of a URL scheme by writing two files: a
 * desktop entry in the applications folder under the XDG data folder, and a default-handler line
 * in mimeapps.list under the XDG config folder. Each folder comes from its environment variable or
 * else a path under HOME. Both files are written to a sibling .tmp file and then renamed over the
 * target. mimeapps.list is read whole, one key in its [Default Applications] group is set, and
 * every other line is written back unchanged.
 */
#include "shell/scheme_registration.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace harbelle {
namespace {
namespace fs = std::filesystem;

// The variable is used only when it is set, non-empty and absolute; a relative value falls through
// to HOME. When HOME is also unset or empty, the empty path that comes back makes
// register_scheme_handler fail before writing anything.
fs::path xdg_dir(const char* var, const char* fallback_under_home) {
    if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return v;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return fs::path(home) / fallback_under_home;
}

// Quotes an argument of an Exec line (Desktop Entry rules: double quotes, with
// ", `, $ and \ escaped by a backslash; then \ doubled for the string level).
std::string exec_quote(const std::string& arg) {
    // Example: the path a"b\c becomes "a\\"b\\\\c": the quote gets two backslashes and the
    // backslash gets four.
    std::string out = "\"";
    for (char c : arg) {
        if (c == '\\') out += "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$') out += std::string("\\\\") + c;
        else out += c;
    }
    return out + "\"";
}

// The rename replaces the target in one step, so a reader sees either the old file or the new one.
// The .tmp file sits in the same folder, so the rename stays on one file system.
std::expected<void, std::string> write_atomically(const fs::path& file, const std::string& content) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected("cannot create " + file.parent_path().string() + ": " + ec.message());
    const fs::path tmp = file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        // This check after the flush catches both a failed open and a failed write. The stream
        // closes at the end of the block, before the rename.
        if (!out) return std::unexpected("cannot write " + tmp.string());
    }
    fs::rename(tmp, file, ec);
    if (ec) return std::unexpected("cannot replace " + file.string() + ": " + ec.message());
    return {};
}

// Sets key=value in the [Default Applications] group, keeping every other line.
std::string with_default_handler(const std::string& existing, const std::string& key, const std::string& value) {
    std::vector<std::string> lines;
    std::istringstream in(existing);
    // getline drops each newline and the output adds one after every line, so a file without a
    // final newline gains one.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string group = "[Default Applications]";
    bool in_group = false, done = false;
    size_t group_end = std::string::npos;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        // Any line starting with '[' is a group header. group_end becomes the index of the next
        // header, or lines.size() when the group runs to the end of the file. If the group appears
        // twice, the later one sets group_end.
        if (!l.empty() && l[0] == '[') {
            if (in_group) group_end = i;
            in_group = l == group;
            if (in_group) group_end = lines.size();
            continue;
        }
        // rfind at position 0 is a prefix test. Every matching line in the group is rewritten, so
        // duplicate keys all get the new value.
        if (in_group && l.rfind(key + "=", 0) == 0) {
            lines[i] = key + "=" + value;
            done = true;
        }
    }
    if (!done) {
        // With no such group, one is appended at the end, after a blank line unless the text is
        // empty or already ends with one.
        if (group_end == std::string::npos) {
            if (!lines.empty() && !lines.back().empty()) lines.push_back("");
            lines.push_back(group);
            lines.push_back(key + "=" + value);
        } else {
            // Insert at the end of the group, before trailing blank lines.
            size_t at = group_end;
            while (at > 0 && lines[at - 1].empty()) --at;
            // Example: in ["[Default Applications]", "a=b", "", "[Other]"], group_end is 3 and
            // `at` backs up to 2, so the new line goes in at index 2 and the blank line still
            // separates the groups.
            lines.insert(lines.begin() + static_cast<long>(at), key + "=" + value);
        }
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}
}  // namespace

// Both checks run before any write. The desktop file is named <identifier>.<scheme>.desktop, and
// that name is the value in mimeapps.list. Calling this again rewrites both files with the same
// content.
std::expected<void, std::string> register_scheme_handler(const SchemeRegistration& reg) {
    const fs::path data = xdg_dir("XDG_DATA_HOME", ".local/share");
    const fs::path config = xdg_dir("XDG_CONFIG_HOME", ".config");
    if (data.empty() || config.empty()) return std::unexpected("no home folder for the current user");
    if (reg.executable.empty()) return std::unexpected("the executable's path is unknown");

    const std::string desktop_name = reg.identifier + "." + reg.scheme + ".desktop";
    std::string entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=URL:" + reg.identifier + " protocol\n";
    // %u is the desktop-entry field code that the launcher replaces with the address being opened.
    entry += "Exec=" + exec_quote(reg.executable.string()) + " %u\n";
    entry += "Icon=" + reg.identifier + "\n";
    entry += "NoDisplay=true\n";
    entry += "Terminal=false\n";
    entry += "MimeType=x-scheme-handler/" + reg.scheme + ";\n";
    if (auto r = write_atomically(data / "applications" / desktop_name, entry); !r) return r;

    const fs::path mimeapps = config / "mimeapps.list";
    std::string existing;
    // A missing or unreadable mimeapps.list leaves `existing` empty, so the written file holds
    // only the new group.
    if (std::ifstream in(mimeapps, std::ios::binary); in) {
        std::ostringstream s;
        s << in.rdbuf();
        existing = s.str();
    }
    return write_atomically(mimeapps, with_default_handler(existing, "x-scheme-handler/" + reg.scheme, desktop_name));
}

}  // namespace harbelle
