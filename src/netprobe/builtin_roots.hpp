#pragma once
// The public root certificates the round-trip probe trusts, carried by the
// executable (generated at build time from the ca-certificates package).
#include <cstddef>
#include <string_view>

namespace harbelle::netprobe {

// Concatenated PEM blocks, one per root.
std::string_view builtin_root_pem();
std::size_t builtin_root_count();

}  // namespace harbelle::netprobe
