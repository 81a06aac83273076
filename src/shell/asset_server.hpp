#pragma once
// Serving allowed local files to the pages (GTK layer only).
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace harbelle {
// The asset:// scheme: asset://localhost/<percent-encoded path>.
void register_asset_scheme(WebKitWebContext* context);
// Starts the loopback HTTPS server for media elements and answers its base
// address (https://127.0.0.2:<port>/<token>/), or none when it cannot start.
std::optional<std::string> start_media_server(WebKitWebContext* context);
}  // namespace harbelle
