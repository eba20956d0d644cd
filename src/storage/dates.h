#pragma once
// The day rules: many written forms in, ISO and display forms out.

#include <optional>
#include <string>

#include "storage/records.h"

namespace quillbrook {

// A day from its written form; nullopt for text that is no day (impossible dates too).
// Month first where ambiguous; a time of day is dropped. Empty text gives nullopt.
std::optional<Day> parse_day(const std::string& text);

// The recognised written form of a value ("iso", "m/d/y", ...), or nullopt.
std::optional<std::string> date_form(const std::string& text);

std::string iso_day(Day day);      // 2024-01-05
std::string display_day(Day day);  // 5 Jan 2024

}  // namespace quillbrook

namespace quillbrook {
// A day written in exactly the given form (as date_form reports it); day-first forms read
// every value day first.
std::optional<Day> parse_day_in_form(const std::string& text, const std::string& form);
}  // namespace quillbrook
