#include "vemo_tools/support/secret.hpp"

#include <ostream>

namespace vemo_tools::support {

bool operator==(const SecretString& a, const SecretString& b) noexcept {
    const std::string& x = a.value_;
    const std::string& y = b.value_;
    if (x.size() != y.size()) return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x[i]) ^ static_cast<unsigned char>(y[i]);
    return diff == 0;
}

std::ostream& operator<<(std::ostream& os, const SecretString& secret) { return os << secret.masked(); }

}  // namespace vemo_tools::support
