#pragma once
// Vocabulary types shared by every module.

#include <chrono>
#include <string>

namespace vemo_tools::support {

// Byte content (attachments, downloads, uploads): a binary-safe buffer, not necessarily UTF-8.
using Bytes = std::string;

// Durations; 30s, 2.5s and 300ms all convert.
using Seconds = std::chrono::duration<double>;

}  // namespace vemo_tools::support
