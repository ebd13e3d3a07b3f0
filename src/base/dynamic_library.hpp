#pragma once
// A shared library opened at run time rather than linked, for dependencies
// only a few commands use: every other command starts without loading them
// and their own dependency chains.
#include <string>

namespace plim {

class DynamicLibrary {
public:
    // Opens `soname` through the dynamic loader's usual search; throws Error
    // "cannot load {soname}" with the loader's reason as the cause.
    explicit DynamicLibrary(std::string soname);

    // The address of `name`; throws Error when the library lacks it.
    void* symbol(const char* name) const;

    // `symbol` as a pointer of the type the library's header declares.
    template <class Fn>
    Fn* function(const char* name) const {
        return reinterpret_cast<Fn*>(symbol(name));
    }

    const std::string& soname() const { return soname_; }

    // Never closed: a library may leave exit handlers or thread-local
    // destructors behind that must still find its code at process exit.
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

private:
    std::string soname_;
    void* handle_;
};

}  // namespace plim

// A member holding `name` from `library`, typed as the library's header
// declares it, for tables of the functions a module uses.
#define PLIM_LIBRARY_FUNCTION(library, name) decltype(&::name) name = (library).function<decltype(::name)>(#name)
