#pragma once
// Validation failures of records: one error that lists every failing field.

#include "vemo_tools/support/errors.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vemo_tools::support {

struct FieldError {
    std::string field;  // dotted path ("registry_auth.password"); empty for the record as a whole
    std::string message;

    friend bool operator==(const FieldError&, const FieldError&) = default;
};

// what() reads:
//   2 validation errors for TemplateSpec
//   image
//     <message>
//   cpu_count
//     <message>
// An error of the whole record has no field line.
class ValidationError : public Chained<std::invalid_argument> {
public:
    ValidationError(std::string model, std::vector<FieldError> errors);

    [[nodiscard]] const std::string& model() const noexcept { return data_->model; }
    [[nodiscard]] const std::vector<FieldError>& errors() const noexcept { return data_->errors; }

private:
    struct Data {
        std::string model;
        std::vector<FieldError> errors;
    };
    std::shared_ptr<const Data> data_;  // shared: copying an exception must not throw
};

// Gathers the failures of one record so that all of them are reported at once.
class ValidationErrors {
public:
    ValidationErrors& add(std::string field, std::string message);

    [[nodiscard]] bool empty() const noexcept { return errors_.empty(); }
    [[nodiscard]] const std::vector<FieldError>& errors() const noexcept { return errors_; }

    // Throws ValidationError(model, errors) when anything was added.
    void throw_if_any(std::string_view model) const;

private:
    std::vector<FieldError> errors_;
};

}  // namespace vemo_tools::support
