// The AWS event-stream framing: the messages do not depend on how the body is cut, a frame that
// decodes encodes back to itself, and each message is read as the code-interpreter stream reads it.
#include <optional>
#include <vector>

#include "tests/fuzz/fuzz.hpp"
#include "vemo_tools/sdk/aws/agentcore.hpp"
#include "vemo_tools/sdk/aws/event_stream.hpp"
#include "vemo_tools/sdk/aws/json_reply.hpp"
#include "vemo_tools/support/secret.hpp"

namespace {

namespace es = vemo_tools::sdk::aws::event_stream;

std::optional<std::vector<es::Message>> read_messages(const std::vector<std::string_view>& pieces) {
    return vemo_fuzz::outcome([&] {
        es::Decoder decoder;
        std::vector<es::Message> messages;
        for (const auto piece : pieces) {
            decoder.feed(piece);
            while (auto m = decoder.next()) messages.push_back(std::move(*m));
        }
        decoder.finish();
        return messages;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vemo_fuzz::Pieces input(data, size);
    auto cut = read_messages(input.split());
    const auto whole = read_messages({input.data});
    vemo_fuzz::check(cut.has_value() == whole.has_value(), "a body is refused however it is cut");
    if (cut) {
        const vemo_tools::support::Scrubber scrubber;
        vemo_fuzz::check(*cut == *whole, "the same messages however the body is cut");
        for (auto& m : *cut) {
            vemo_fuzz::check(es::decode(es::encode(m)) == m, "a message encodes and decodes back");
            vemo_fuzz::reading([&] { (void)vemo_tools::sdk::aws::aws_agentcore_detail::interpret(m, scrubber); });
        }
    }
    vemo_fuzz::reading([&] {
        const auto m = es::decode(input.data);
        vemo_fuzz::check(es::encode(m) == input.data, "a frame that decodes encodes back to itself");
    });
    return 0;
}
