// Files the vehicle reads for TLS (authorities, its certificate and key) are a
// few KiB. A larger one is refused as an unreadable one is: OpenSSL parses all
// of it on every connection (a 50 MB bundle of 85,000 certificates took 20 s
// of CPU and 464 MB each time).
#pragma once

#include <optional>
#include <string>

constexpr long long c_tls_file_max_bytes = 1 << 20;

// Why the file that setting names cannot be used, as a sentence for the log
// ("cannot read <setting> <path>: <reason>", or "<setting> <path> has N
// bytes, more than the 1048576 a TLS file may have: not used"), or nothing
// when it can.
std::optional<std::string> tls_file_refusal(const char* setting, const std::string& path);
