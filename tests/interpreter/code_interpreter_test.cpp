/*
 * Checks the base interpreter's system text, its files section and its per-file line, and that its
 * own execute fails with NotImplementedError once awaited. A final subclass forwards execute to
 * the base and lifts the protected helpers into public view with using declarations. The
 * diagnostic push stays open until the file's last line, so the deprecation warning is off for the
 * tests as well.
 */
#include <gtest/gtest.h>

#include "tests/code_interpreter/run_coro.hpp"
#include "vemo_tools/code_interpreter/code_interpreter/code_interpreter.hpp"
#include "vemo_tools/support/errors.hpp"

namespace vemo_tools::code_interpreter::code_interpreter {
namespace {

// Reaches the base's own steps, deliberately through the deprecated way in.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class Base final : public BaseCodeInterpreter {
public:
    // Forwards without co_await, so the caller receives the base's own awaitable.
    boost::asio::awaitable<vemo_inference::LMOutput> execute(std::string message, ExecuteOptions options) override {
        return BaseCodeInterpreter::execute(std::move(message), std::move(options));
    }
    using BaseCodeInterpreter::_build_system_message;
    using BaseCodeInterpreter::_format_files_section;
    using BaseCodeInterpreter::_format_single_file;
};

TEST(BaseCodeInterpreter, SystemTextAndFilesSection) {
    const Base base;
    // The no-argument call and the empty-list call are checked against different things: a literal
    // text and the constant DEFAULT_SYSTEM_MESSAGE.
    EXPECT_EQ(base._build_system_message(), "You are a helpful assistant with code execution capabilities.");
    EXPECT_EQ(base._build_system_message({}), DEFAULT_SYSTEM_MESSAGE);

    const std::vector<FileItem> files = {
        {{"filename", "data.csv"}, {"file_path", "/files/data.csv"}},
        {{"filename", "{x}.txt"}},
    };
    // With files, the base text is followed by a blank line, a header, one line per file in list
    // order, another blank line and a closing sentence; braces in a filename come out unchanged.
    EXPECT_EQ(base._build_system_message(files),
              "You are a helpful assistant with code execution capabilities.\n\nAvailable files:\n"
              "- data.csv [file_path: /files/data.csv]\n- {x}.txt\n\n"
              "These files are accessible in the code execution environment.");
    EXPECT_EQ(base._format_files_section({}), "");
}

TEST(BaseCodeInterpreter, FormatsOneFile) {
    const Base base;
    struct Case {
        FileItem item;
        std::string line;
    };
    // A missing filename prints as unknown, an empty one prints as nothing, and every other key
    // goes in brackets after the name.
    const Case cases[] = {
        {{{"filename", "a.csv"}}, "- a.csv"},
        {{{"file_path", "/p"}}, "- unknown [file_path: /p]"},
        {{{"filename", ""}}, "- "},
        {{{"filename", ""}, {"size", 10}}, "-  [size: 10]"},
        // Insertion order, not alphabetical; values in their plain text form.
        {{{"z", 2.5}, {"filename", "b"}, {"a", true}, {"n", nullptr}, {"w", 30.0}}, "- b [z: 2.5, a: True, n: None, w: 30]"},
        {{{"filename", 42}}, "- 42"},
    };
    for (const auto& c : cases) EXPECT_EQ(base._format_single_file(c.item), c.line) << c.item.dump();
    // An item that is a JSON array rather than an object is a TypeError.
    EXPECT_THROW((void)base._format_single_file(FileItem::array()), support::TypeError);
}

TEST(BaseCodeInterpreter, OwnExecuteIsNotImplemented) {
    Base base;
    auto op = base.execute("hi", ExecuteOptions());  // nothing happens before it is awaited
    try {
        (void)vemo_tools::testing::run_coro(std::move(op));
        ADD_FAILURE() << "no error";
    } catch (const support::NotImplementedError& e) {
        // The error carries an empty message.
        EXPECT_STREQ(e.what(), "");
    }
}

}  // namespace
}  // namespace vemo_tools::code_interpreter::code_interpreter
#pragma GCC diagnostic pop
