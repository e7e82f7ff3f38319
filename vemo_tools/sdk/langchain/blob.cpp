/*
 * Builds a Blob by moving the data and each BlobOptions field into it; the options' mime_type
 * becomes the blob's mimetype.
 */
#include "vemo_tools/sdk/langchain/blob.hpp"

#include <utility>

namespace vemo_tools::sdk::langchain {

Blob Blob::from_data(support::Bytes data, BlobKind kind, BlobOptions options) {
    Blob blob;
    blob.data = std::move(data);
    blob.kind = kind;
    blob.encoding = std::move(options.encoding);
    blob.mimetype = std::move(options.mime_type);
    blob.path = std::move(options.path);
    blob.metadata = std::move(options.metadata);
    return blob;
}

}  // namespace vemo_tools::sdk::langchain
