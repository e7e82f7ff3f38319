/*
 * Checks that ValidationErrors gathers field errors and throws a ValidationError, catchable as
 * std::invalid_argument, only once at least one error was added. The message starts with the count
 * and the model name, then gives each field and its indented text. An error with an empty field
 * prints only its indented text, and copies keep the errors and any attached cause.
 */
#include "vemo_tools/support/validation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vemo_tools::support {
namespace {

TEST(ValidationError, ListsEveryFailingField) {
    ValidationErrors collector;
    // An empty collector throws nothing, so callers can always call throw_if_any at the end.
    EXPECT_NO_THROW(collector.throw_if_any("TemplateSpec"));

    // add returns the collector itself, which is what lets these calls chain.
    collector.add("image", "must not be blank").add("registry_auth.password", "field required");
    try {
        collector.throw_if_any("TemplateSpec");
        FAIL() << "nothing thrown";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "2 validation errors for TemplateSpec\n"
                     "image\n"
                     "  must not be blank\n"
                     "registry_auth.password\n"
                     "  field required");
        // The cast shows that the thrown object is the full ValidationError and still carries the
        // model and the errors.
        const auto* error = dynamic_cast<const ValidationError*>(&e);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->model(), "TemplateSpec");
        EXPECT_EQ(error->errors(), (std::vector<FieldError>{{"image", "must not be blank"},
                                                            {"registry_auth.password", "field required"}}));
    }
}

TEST(ValidationError, RecordLevelErrorHasNoFieldLine) {
    const ValidationError single("TemplateSpec", {{"", "registry_auth requires 'image'"}});
    // With one error the header uses the singular "error".
    EXPECT_STREQ(single.what(), "1 validation error for TemplateSpec\n  registry_auth requires 'image'");

    // Copies share the details and keep a cause.
    const auto with = with_cause(single, std::make_exception_ptr(std::runtime_error("root")));
    const ValidationError copy = with;
    EXPECT_EQ(copy.errors().size(), 1U);
    EXPECT_STREQ(copy.what(), single.what());
    EXPECT_TRUE(copy.cause());
}

}  // namespace
}  // namespace vemo_tools::support
