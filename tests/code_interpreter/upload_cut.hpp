#pragma once
// What every backend gives for an upload that the caller's limit cut: the code never ran, so an
// "error" result whose text says the upload timed out, and the one WARNING a failed upload writes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vemo_core/logging.hpp"
#include "vemo_tools/code_interpreter/code_sandbox/models.hpp"

namespace vemo_test {

inline void expect_upload_cut(const vemo_tools::code_interpreter::code_sandbox::ExecutionResult& result,
                              const std::vector<vemo_core::LogRecord>& records, const std::string& backend,
                              const std::string& seconds) {
    const std::string text = "Failed to upload 1 file(s) to sandbox backend '" + backend +
                             "': operation timed out after " + seconds + " seconds";
    EXPECT_EQ(result.status, vemo_tools::code_interpreter::code_sandbox::ExecutionStatus::ERROR);
    EXPECT_EQ(result.error, text);
    EXPECT_EQ(result.stdout, "");
    int warned = 0;
    for (const auto& record : records) {
        if (record.message != text) continue;
        ++warned;
        EXPECT_EQ(record.level, vemo_core::LogLevel::warning);
        EXPECT_EQ(record.fields.value("error_code", ""), "execution");
        EXPECT_EQ(record.fields.value("backend", ""), backend);
        EXPECT_EQ(record.fields.value("file_count", 0), 1);
    }
    EXPECT_EQ(warned, 1) << "one WARNING of the failed upload";
}

}  // namespace vemo_test
