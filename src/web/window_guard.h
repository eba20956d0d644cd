#pragma once
// The guard script that keeps new-window requests inside the desktop window (for our own pages)
// or sends them to the default browser (for other sites), and wires the CSV save buttons to the
// desktop bridge `window.desktop.api`. Outside the desktop window it changes nothing.

#include <string>

#include "web/http.h"

namespace quillbrook {

// One complete <script> element with no external references.
extern const std::string WINDOW_GUARD_SCRIPT;

// After-response hook: for a text/html response whose body contains "<head>" (exactly that,
// lower case, no attributes), inserts WINDOW_GUARD_SCRIPT right after its first occurrence.
// Every other response is left as it is.
void inject_window_guard(Response& response);

}  // namespace quillbrook
