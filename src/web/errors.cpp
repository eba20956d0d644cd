/*
 * Builds a log line from a caught exception: its demangled type name and message, or only the type
 * for throws that are not a std::exception.
 */
#include "web/errors.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace quillbrook {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free; when demangling fails the
    // mangled name is returned unchanged.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

}  // namespace

std::string describe_exception(const std::exception& error) {
    return demangle(typeid(error).name()) + ": " + error.what();
}

std::string describe_exception(std::exception_ptr error) {
    if (!error) return "no exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe_exception(e);
    } catch (...) {
        // Only the type can be read here, from the exception currently being handled.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : std::string("unknown exception");
    }
}

}  // namespace quillbrook
