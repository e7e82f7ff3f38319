#include <iostream>

#include "vemo_tools/support/errors.hpp"

int main() {
    using namespace vemo_tools::support;
    try {
        try {
            throw TimeoutError("provider did not answer");
        } catch (...) {
            raise_from(ConnectionError("sandbox creation failed"), std::current_exception());
        }
    } catch (const std::exception& e) {
        walk_cause_chain(e, [](const std::exception& x) {
            std::cout << short_type_name(x) << ": " << x.what() << "\n";
            return false;
        });
    }
}
