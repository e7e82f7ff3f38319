/*
 * Builds an Attachment from bytes and a name by moving both in.
 */
#include "vemo_inference/attachment.hpp"

#include <utility>

namespace vemo_inference {

Attachment Attachment::from_bytes(std::string bytes, std::string filename) {
    return Attachment{.filename = std::move(filename), .data = std::move(bytes)};
}

}  // namespace vemo_inference
