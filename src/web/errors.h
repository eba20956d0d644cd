#pragma once
// Describing a caught exception for the log: its type and its message.

#include <exception>
#include <string>

namespace quillbrook {

// "std::runtime_error: disk full"; for something that is not a std::exception, its type alone.
std::string describe_exception(std::exception_ptr error);
std::string describe_exception(const std::exception& error);

}  // namespace quillbrook
