#pragma once
// A file handed to or produced by a model run: a name and its bytes.

#include <string>

namespace vemo_inference {

struct Attachment {
    std::string filename;
    std::string data;  // raw bytes, binary-safe

    [[nodiscard]] static Attachment from_bytes(std::string bytes, std::string filename);

    friend bool operator==(const Attachment&, const Attachment&) = default;
};

}  // namespace vemo_inference
