#pragma once
// LangChain's blob: raw data with a MIME type, a source path and metadata.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vemo_tools/support/types.hpp"

namespace vemo_tools::sdk::langchain {

// Whether a blob's data was given as text or as bytes.
enum class BlobKind { text, bytes };

struct BlobOptions {
    std::string encoding = "utf-8";  // of text data
    std::optional<std::string> mime_type{};
    std::optional<std::string> path{};
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

struct Blob {
    support::Bytes data;  // UTF-8 text for BlobKind::text, raw bytes otherwise
    BlobKind kind = BlobKind::bytes;
    std::string encoding = "utf-8";
    std::optional<std::string> mimetype;
    std::optional<std::string> path;
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();

    [[nodiscard]] static Blob from_data(support::Bytes data, BlobKind kind, BlobOptions options = BlobOptions());
};

}  // namespace vemo_tools::sdk::langchain
