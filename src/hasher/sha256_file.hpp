#pragma once
// SHA-256 of a whole file, streamed through one 1 MiB buffer so any size
// hashes in constant memory. The cancel flag is read before every read.
#include "error/app_error.hpp"
#include "shell/runtime.hpp"

#include <string>

namespace harbelle {

constexpr size_t kHashReadSize = 1 << 20;

// 64 lower-case hex digits, or "上传已取消" once `cancel` reads true, or Io.
Result<std::string> sha256_file(const std::string& path, const WatchedFlag& cancel);

}  // namespace harbelle
