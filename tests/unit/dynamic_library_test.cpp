/*
 * Checks the wrapper around the dynamic loader. It must load libc and call a resolved function
 * through a typed pointer. When a library or symbol cannot be found, it must throw an Error whose
 * message names what is missing and whose single cause carries the loader's own text.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/dynamic_library.hpp"
#include "base/error.hpp"

namespace plim {
namespace {

TEST(DynamicLibrary, ResolvesAFunctionThatCanBeCalled) {
    const DynamicLibrary libc("libc.so.6");
    // The template argument gives the resolved pointer the signature of strlen, so it is called
    // like the real function.
    const auto length = libc.function<decltype(std::strlen)>("strlen");
    EXPECT_EQ(length("plim-tts"), 8u);
}

// What a machine without the library, or with an older one, gets to read.
TEST(DynamicLibrary, FailuresNameWhatIsMissingWithTheLoadersReason) {
    try {
        DynamicLibrary missing("libplim-no-such-library.so.9");
        FAIL() << "loaded a library that does not exist";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "cannot load libplim-no-such-library.so.9");
        ASSERT_EQ(e.causes().size(), 1u);
        // The cause is the loader's reason text, so only the part common to a missing shared
        // object is matched.
        EXPECT_NE(e.causes()[0].find("cannot open shared object file"), std::string::npos) << e.causes()[0];
    }

    // A library that does load is needed to test a failing symbol lookup separately from a failing
    // load.
    const DynamicLibrary libc("libc.so.6");
    try {
        libc.symbol("plim_no_such_function");
        FAIL() << "resolved a symbol that does not exist";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "cannot load plim_no_such_function from libc.so.6");
        ASSERT_EQ(e.causes().size(), 1u);
        // The loader's text names the missing symbol.
        EXPECT_NE(e.causes()[0].find("plim_no_such_function"), std::string::npos) << e.causes()[0];
    }
}

}  // namespace
}  // namespace plim
