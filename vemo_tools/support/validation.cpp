/*
 * Collects the field failures of a record and raises them as one ValidationError, whose message
 * text is rendered once, when it is constructed.
 */
#include "vemo_tools/support/validation.hpp"

namespace vemo_tools::support {
namespace {

// One error on field image of TemplateSpec gives "1 validation error for TemplateSpec", a line
// "image", then the message indented by two spaces. An empty field drops its line.
std::string render(const std::string& model, const std::vector<FieldError>& errors) {
    std::string out = std::to_string(errors.size());
    out += errors.size() == 1 ? " validation error for " : " validation errors for ";
    out += model;
    for (const FieldError& e : errors) {
        if (!e.field.empty()) {
            out += '\n';
            out += e.field;
        }
        out += "\n  ";
        out += e.message;
    }
    return out;
}

}  // namespace

// The base is initialized before data_, so render reads model and errors before they are moved
// into the shared data.
ValidationError::ValidationError(std::string model, std::vector<FieldError> errors)
    : Chained(render(model, errors)),
      data_(std::make_shared<const Data>(Data{std::move(model), std::move(errors)})) {}

ValidationErrors& ValidationErrors::add(std::string field, std::string message) {
    errors_.push_back(FieldError{std::move(field), std::move(message)});
    return *this;
}

void ValidationErrors::throw_if_any(std::string_view model) const {
    // errors_ is copied, so the collector still holds its entries after throwing.
    if (!errors_.empty()) throw ValidationError(std::string(model), errors_);
}

}  // namespace vemo_tools::support
