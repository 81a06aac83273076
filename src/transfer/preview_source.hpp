#pragma once
// Local copies of remote objects for preview generation, kept in a private
// per-user folder, and their removal.
#include "error/app_error.hpp"
#include "http/http_client.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace harbelle {

// Keeps ASCII letters, digits, ".", "_" and "-" and drops everything else.
std::string clean_preview_file_name(const std::string& name);

// "harbelle-preview" under the user's cache folder; not created.
Result<std::filesystem::path> preview_dir();
// Removes copies older than `max_age` from the preview folder (a crash or a
// closed page leaves them behind) and answers how many went. Run at start.
size_t sweep_preview_dir(std::chrono::seconds max_age = std::chrono::hours(24));
// Creates the folder when missing (mode 0700) and checks it is a real folder
// owned by this user and closed to others.
Result<std::filesystem::path> ensure_preview_dir();

// Downloads `url` into the preview folder under the cleaned name and answers
// the file's path; a failure leaves no part file behind.
Result<std::string> download_preview_source(HttpClient& client, const std::string& url,
                                            const std::string& file_name);
// Removes a file lying directly inside the preview folder, nothing else.
Status remove_preview_source(const std::string& path);

}  // namespace harbelle
