#pragma once
// The local development service (node devservice/src/main.js) on a free port
// with its own data folder, for tests that need the whole service over HTTPS.
#include "http/http_client.hpp"
#include "temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <memory>
#include <string>

namespace harbelle::testing {

class DevService {
public:
    DevService() = default;
    ~DevService() { stop(); }
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Starts the service and waits up to 30 s for its ready line. False when
    // Node or the service's packages are missing or it does not come up.
    bool start();
    // Ends the process (the data folder goes with the object).
    void stop();

    // One call of the service's development API under "/__dev"; null when
    // the call fails or answers nothing.
    nlohmann::json admin(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

    const std::string& origin() const { return origin_; }
    std::string api_base() const { return origin_ + "/v1"; }
    const std::string& ca_path() const { return ca_path_; }
    const std::string& ca_pem() const { return ca_pem_; }
    // A client that trusts the service's development certificate.
    const std::shared_ptr<HttpClient>& client() const { return client_; }

private:
    TempDir data_;
    pid_t pid_ = -1;
    std::string origin_, ca_path_, ca_pem_;
    std::shared_ptr<HttpClient> client_;
};

}  // namespace harbelle::testing
