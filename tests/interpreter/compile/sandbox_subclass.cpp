// Must compile without any warning: derives from the sandbox interpreter, at two levels, and uses
// the base type by name.
#include "vemo_tools/code_interpreter/code_interpreter/sandbox_code_interpreter.hpp"
#include "vemo_tools/code_interpreter/code_interpreter/code_interpreter.hpp"
#include "vemo_tools/code_interpreter/code_sandbox.hpp"

namespace ci = vemo_tools::code_interpreter::code_interpreter;

class Custom : public ci::SandboxCodeInterpreter {
public:
    using SandboxCodeInterpreter::SandboxCodeInterpreter;

protected:
    std::string _build_system_message(const std::vector<ci::FileItem>& files) const override {
        return SandboxCodeInterpreter::_build_system_message(files) + "\nBe brief.";
    }
};

class MoreCustom final : public Custom {
public:
    using Custom::Custom;
};

int main() {
    MoreCustom interpreter(nullptr, nullptr);  // throws at run time; only compiling matters here
    const ci::BaseCodeInterpreter& base = interpreter;
    return sizeof(base) > 0 ? 0 : 1;
}
