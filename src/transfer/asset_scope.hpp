#pragma once
// The asset protocol's scope: local paths the pages may load through the
// shell's asset addresses, allowed one by one at run time and never revoked.
// The shell asks `asset_path_allowed` with the decoded path of each request
// and serves nothing else.
#include <expected>
#include <string>

namespace harbelle {

// Adds `path` exactly as given. Refuses an empty or relative path, or one
// holding a NUL byte (no file can have such a name).
std::expected<void, std::string> allow_asset_path(const std::string& path);
// True when `path` was allowed, as given or as the canonical form of an
// allowed path (compared byte for byte).
bool asset_path_allowed(const std::string& path);

}  // namespace harbelle
