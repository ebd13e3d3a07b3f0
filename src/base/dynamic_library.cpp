#include "base/dynamic_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "base/error.hpp"

namespace plim {
namespace {

std::string loader_error() {
    const char* text = dlerror();
    return text ? text : "unknown reason";
}

}  // namespace

DynamicLibrary::DynamicLibrary(std::string soname) : soname_(std::move(soname)) {
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so they
    // can never stand in for a same-named symbol of ours or of another library.
    // RTLD_LAZY leaves the functions its dependencies never call unbound:
    // libcurl's chain binds about a fifth fewer symbols that way (callgrind).
    // The functions we call are resolved, and checked, by symbol().
    handle_ = dlopen(soname_.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle_ == nullptr) throw Error(fmt::format("cannot load {}", soname_), {loader_error()});
}

void* DynamicLibrary::symbol(const char* name) const {
    dlerror();  // clear a stale message, so a failure below reports its own
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw Error(fmt::format("cannot load {} from {}", name, soname_), {loader_error()});
    return address;
}

}  // namespace plim
