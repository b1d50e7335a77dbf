// JSON text pieces the scene modules build by hand.
#pragma once

#include <string>

// s JSON-escaped (quotes, backslashes and control characters), without its quotes.
std::string scene_json_esc(const char *s);
