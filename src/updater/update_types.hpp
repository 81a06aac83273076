#pragma once
// The updater's records kept in AppState.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace harbelle {

struct UpdateStatus {
    std::string phase = "idle";
    std::optional<std::string> version;
    bool mandatory = false;
    std::optional<double> progress;
    std::optional<std::string> error;
    std::optional<std::string> fallback_url;
};

struct PendingUpdate {
    std::string version;
    bool mandatory = false;
};

}  // namespace harbelle
