/*
 * Checks exception chaining and classification. raise_from, with_cause and attach_cause link an
 * error to its cause. walk_cause_chain visits each link outermost first and follows both explicit
 * causes and std::nested_exception. A cycle stops the walk after each error has been seen once.
 * The same file checks the helpers that classify timeouts, connection failures (including
 * Boost.Asio codes) and cancellation, and those that turn an error's type into a full, short or
 * nested name.
 */
#include "vemo_tools/support/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <typeinfo>
#include <vector>

namespace vemo_tools::support {
namespace {

// Each link is recorded as "ShortTypeName:what". The callback returns false, and the multi-link
// expectations below show that this lets the walk go on.
std::vector<std::string> chain_texts(const std::exception& e) {
    std::vector<std::string> out;
    walk_cause_chain(e, [&](const std::exception& x) {
        out.push_back(short_type_name(x) + ":" + x.what());
        return false;
    });
    return out;
}

TEST(ChainedErrors, RaiseFromKeepsTheCauseAcrossRethrows) {
    std::exception_ptr caught;
    try {
        try {
            try {
                throw TimeoutError("inner");
            } catch (...) {
                // The new error is thrown with the exception being handled as its cause, so three
                // levels of rethrow build one chain.
                raise_from(ConnectionError("middle"), std::current_exception());
            }
        } catch (...) {
            raise_from(Chained<std::runtime_error>("outer"), std::current_exception());
        }
    } catch (...) {
        caught = std::current_exception();
    }
    EXPECT_EQ(chain_texts(*exception_object(caught)),
              (std::vector<std::string>{"Chained<std::runtime_error>:outer", "ConnectionError:middle",
                                        "TimeoutError:inner"}));
    // A foreign error without a cause slot ends its chain: only explicit causes are followed.
    EXPECT_EQ(chain_texts(std::runtime_error("plain")), std::vector<std::string>{"runtime_error:plain"});
}

TEST(ChainedErrors, WalkFollowsCausesAndNestedExceptionsOnce) {
    std::exception_ptr outer;
    try {
        try {
            throw TimeoutError("inner");
        } catch (...) {
            // std::throw_with_nested throws a type the standard leaves unspecified, which is why
            // the middle text is not checked below. The walk reaches the TimeoutError through the
            // nested exception it carries.
            std::throw_with_nested(std::runtime_error("nested"));
        }
    } catch (...) {
        outer = std::make_exception_ptr(with_cause(ConnectionError("outer"), std::current_exception()));
    }
    const auto texts = chain_texts(*exception_object(outer));
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "ConnectionError:outer");
    EXPECT_EQ(texts[2], "TimeoutError:inner");
}

TEST(ChainedErrors, CycleEndsTheWalkAndCauseCanBeAttachedLater) {
    auto a = std::make_exception_ptr(ConnectionError("a"));
    auto b = std::make_exception_ptr(TimeoutError("b"));
    // a and b are made each other's cause, forming a cycle a → b → a that the walk must cut after
    // listing each error once.
    ASSERT_TRUE(attach_cause(a, b));
    ASSERT_TRUE(attach_cause(b, a));
    EXPECT_EQ(chain_texts(*exception_object(a)),
              (std::vector<std::string>{"ConnectionError:a", "TimeoutError:b"}));
    attach_cause(b, nullptr);  // break the cycle so the objects are freed
    // A thrown int has no cause slot, so attaching fails and reports false.
    EXPECT_FALSE(attach_cause(std::make_exception_ptr(42), a));
}

TEST(ErrorKinds, ClassifiesTimeoutsConnectionsAndCancellation) {
    using boost::system::system_error;
    namespace ae = boost::asio::error;
    EXPECT_TRUE(is_timeout_error(TimeoutError()));
    EXPECT_TRUE(is_timeout_error(system_error(ae::timed_out)));
    EXPECT_FALSE(is_timeout_error(std::runtime_error("x")));
    for (auto code : {ae::connection_refused, ae::connection_reset, ae::connection_aborted, ae::broken_pipe}) {
        EXPECT_TRUE(is_connection_error(system_error(code)));
    }
    EXPECT_TRUE(is_connection_error(ConnectionError()));
    EXPECT_FALSE(is_connection_error(system_error(ae::operation_aborted)));
    EXPECT_TRUE(is_cancellation(std::make_exception_ptr(system_error(ae::operation_aborted))));
    EXPECT_FALSE(is_cancellation(std::make_exception_ptr(TimeoutError())));
    // An empty exception_ptr counts as no cancellation rather than failing.
    EXPECT_FALSE(is_cancellation(std::exception_ptr{}));
    EXPECT_EQ(type_name(TimeoutError()), "vemo_tools::support::TimeoutError");
    EXPECT_EQ(short_type_name(TimeoutError()), "TimeoutError");
    // Namespaces go; the namespaces inside template arguments stay.
    EXPECT_EQ(short_type_name(typeid(std::vector<TimeoutError>)),
              "vector<vemo_tools::support::TimeoutError, std::allocator<vemo_tools::support::TimeoutError> >");
    EXPECT_STREQ(ImportError().what(), "");
}

// Gives nested_type_name an error type nested in a plain class, and Box below gives it one nested
// in a class template.
struct Outer {
    struct InnerError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
};
template <class T>
struct Box {
    struct Error : std::exception {};
};

TEST(ErrorKinds, OrdinaryErrorPassesOnWhatIsNotOne) {
    const auto timeout = std::make_exception_ptr(TimeoutError("late"));
    // An ordinary error comes back as a reference to the very object the exception_ptr holds.
    EXPECT_EQ(&ordinary_error(timeout), exception_object(timeout));  // the very object
    const auto cancelled = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    const auto foreign = std::make_exception_ptr(42);
    for (const auto& passing : {cancelled, foreign}) {
        try {
            (void)ordinary_error(passing);
            ADD_FAILURE() << "not rethrown";
        } catch (...) {
            // A cancellation or a non-std exception is rethrown as the same exception_ptr, not as
            // a copy.
            EXPECT_EQ(std::current_exception(), passing);
        }
    }
}

TEST(Errors, NestedTypeNameKeepsEnclosingClassesOnly) {
    EXPECT_EQ(nested_type_name(Outer::InnerError("x")), "Outer::InnerError");
    EXPECT_EQ(nested_type_name(TimeoutError()), "TimeoutError");
    // The template argument keeps its full namespace, while the outer namespace is dropped.
    EXPECT_EQ(nested_type_name(typeid(Box<TimeoutError>::Error)), "Box<vemo_tools::support::TimeoutError>::Error");
    EXPECT_EQ(nested_type_name(std::runtime_error("x")), "runtime_error");
    EXPECT_EQ(nested_type_name(typeid(int)), "int");
    EXPECT_EQ(short_type_name(Outer::InnerError("x")), "InnerError");
}

}  // namespace
}  // namespace vemo_tools::support
