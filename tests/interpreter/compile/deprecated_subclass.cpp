// Must not compile with -Werror=deprecated-declarations; the error points at line 6.
#include "vemo_tools/code_interpreter/code_interpreter/code_interpreter.hpp"

namespace ci = vemo_tools::code_interpreter::code_interpreter;

class Legacy : public ci::BaseCodeInterpreter {
public:
    boost::asio::awaitable<vemo_inference::LMOutput> execute(std::string, ci::ExecuteOptions) override {
        co_return vemo_inference::LMOutput{};
    }
};

int main() {
    Legacy legacy;
    return sizeof(legacy) > 0 ? 0 : 1;
}
