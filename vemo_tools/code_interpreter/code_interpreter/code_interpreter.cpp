/*
 * Builds the code interpreter's system text: the default message, then, when files were uploaded,
 * a section with one line per file. Each file line comes from a JSON object whose "filename"
 * member gives the name and whose other members become "key: value" metadata in their stored
 * order. The base execute body throws NotImplementedError.
 */
#include "vemo_tools/code_interpreter/code_interpreter/code_interpreter.hpp"

#include <fmt/format.h>

#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::code_interpreter::code_interpreter {

namespace {

// Python's str() of the value: a text as it is, a number in its shortest form, anything else as
// Python would show it.
std::string value_text(const nlohmann::ordered_json& value) {
    // For example, "a.csv" gives a.csv and 42 gives 42. Floats go through number_text, and null,
    // booleans, arrays and objects go through py_repr.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
    if (value.is_number_float()) return support::number_text(value.get<double>());
    return support::py_repr(value);
}

}  // namespace

boost::asio::awaitable<vemo_inference::LMOutput> BaseCodeInterpreter::execute(std::string, ExecuteOptions) {
    // The co_return after the throw is what makes this a coroutine, so the exception surfaces when
    // the result is awaited, not when execute is called.
    throw support::NotImplementedError("");
    co_return vemo_inference::LMOutput{};
}

std::string BaseCodeInterpreter::_build_system_message(const std::vector<FileItem>& uploaded_files) const {
    // With no files, the result is the default message alone, with no empty section.
    if (uploaded_files.empty()) return std::string(DEFAULT_SYSTEM_MESSAGE);
    std::vector<std::string> lines;
    lines.reserve(uploaded_files.size());
    for (const auto& item : uploaded_files) lines.push_back(_format_single_file(item));
    return fmt::format("{}{}", DEFAULT_SYSTEM_MESSAGE, _format_files_section(lines));
}

std::string BaseCodeInterpreter::_format_single_file(const FileItem& file_item) const {
    if (!file_item.is_object()) {
        throw support::TypeError(fmt::format("file item must be a JSON object, got {}", file_item.type_name()));
    }
    std::string name = "unknown";
    std::vector<std::string> metadata;
    // FileItem is ordered_json, so members are visited in insertion order; e.g.
    // {"filename":"a.csv","rows":3} gives "- a.csv [rows: 3]".
    for (const auto& [key, value] : file_item.items()) {
        if (key == "filename") {
            name = value_text(value);
        } else {
            metadata.push_back(fmt::format("{}: {}", key, value_text(value)));
        }
    }
    if (metadata.empty()) return fmt::format("- {}", name);
    return fmt::format("- {} [{}]", name, fmt::join(metadata, ", "));
}

std::string BaseCodeInterpreter::_format_files_section(const std::vector<std::string>& file_info) const {
    if (file_info.empty()) return {};
    constexpr std::string_view placeholder = "{file_list}";
    // at marks where {file_list} starts. The text before and after it surrounds the lines joined
    // by newlines, so lines "- a" and "- b" become "\n\nAvailable files:\n- a\n- b\n\nThese
    // files…".
    const auto at = FILES_SECTION_TEMPLATE.find(placeholder);
    return fmt::format("{}{}{}", FILES_SECTION_TEMPLATE.substr(0, at), fmt::join(file_info, "\n"),
                       FILES_SECTION_TEMPLATE.substr(at + placeholder.size()));
}

}  // namespace vemo_tools::code_interpreter::code_interpreter
