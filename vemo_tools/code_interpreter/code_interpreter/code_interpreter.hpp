#pragma once
// The deprecated base of the code interpreters: the entry operation, the base system text and the
// section that lists the files available to the model's code.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vemo_inference/attachment.hpp"
#include "vemo_inference/schema.hpp"
#include "vemo_tools/support/options_guard.hpp"

namespace vemo_tools::code_interpreter::code_interpreter {

inline constexpr std::string_view DEFAULT_SYSTEM_MESSAGE = "You are a helpful assistant with code execution capabilities.";

// "{file_list}" is the only placeholder.
inline constexpr std::string_view FILES_SECTION_TEMPLATE =
    "\n\nAvailable files:\n{file_list}\n\nThese files are accessible in the code execution environment.";

// One file of the files section: a JSON object whose "filename" is the file's name and whose other
// members, in their order, are shown as metadata.
using FileItem = nlohmann::ordered_json;

struct ExecuteOptions {
    // Made available to the model's code (uploaded before each run) and listed in the system text.
    std::vector<vemo_inference::Attachment> files = {};
    // Handed unchanged to every model invocation.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    // GCC 12 crashes on a braced temporary of these options in a co_await: see options_guard.hpp.
    VEMO_TOOLS_NAME_OPTIONS_FIRST;
};

class SandboxCodeInterpreter;

// Deprecated base of the code interpreters: SandboxCodeInterpreter is its one implementation and the
// class to use or derive from. Deriving from it in any other way warns at compile time, at the
// deriving class (through its constructor, once the class is constructed or declares one).
class BaseCodeInterpreter {
public:
    virtual ~BaseCodeInterpreter() = default;

    // Answers `message`. The base's own body throws support::NotImplementedError (empty message)
    // when awaited; the object must outlive the awaited call.
    virtual boost::asio::awaitable<vemo_inference::LMOutput> execute(std::string message,
                                                                     ExecuteOptions options = ExecuteOptions()) = 0;

protected:
    [[deprecated(
        "This class subclasses BaseCodeInterpreter, which is deprecated and will be merged into "
        "SandboxCodeInterpreter. Subclass or use SandboxCodeInterpreter instead.")]] BaseCodeInterpreter() = default;
    BaseCodeInterpreter(const BaseCodeInterpreter&) = default;
    BaseCodeInterpreter& operator=(const BaseCodeInterpreter&) = default;

    // DEFAULT_SYSTEM_MESSAGE, followed by the files section when there are files.
    [[nodiscard]] virtual std::string _build_system_message(const std::vector<FileItem>& uploaded_files = {}) const;
    // "- <name> [key: value, ...]", or "- <name>" without metadata; the name is "unknown" when
    // "filename" is missing. support::TypeError when the item is not a JSON object.
    [[nodiscard]] virtual std::string _format_single_file(const FileItem& file_item) const;
    // The lines in FILES_SECTION_TEMPLATE; the empty text for no lines.
    [[nodiscard]] virtual std::string _format_files_section(const std::vector<std::string>& file_info) const;

private:
    // The undeprecated way in, reserved to SandboxCodeInterpreter.
    struct Key {};
    explicit BaseCodeInterpreter(Key) {}
    friend class SandboxCodeInterpreter;
};

}  // namespace vemo_tools::code_interpreter::code_interpreter
