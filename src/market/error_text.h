#pragma once
// The type and message of an exception in flight, for error log lines.

#include <exception>
#include <string>

namespace quillbrook {

// "std::runtime_error: disk full"; call inside a catch block.
std::string describe_current_exception();

}  // namespace quillbrook
