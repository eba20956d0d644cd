/*
 * Describes the exception being handled by rethrowing it: a std::exception gives its demangled
 * dynamic type and message, and anything else gives only its demangled type name.
 */
#include "market/error_text.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace quillbrook {

namespace {
std::string demangle(const char* name) {
    int status = 0;
    // The demangler returns a malloc'd buffer, so it is freed with std::free; on failure the raw
    // name is kept.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}
}  // namespace

std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        return t ? demangle(t->name()) : std::string("unknown exception");
    }
}

}  // namespace quillbrook
