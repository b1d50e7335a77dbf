// JSON text pieces the scene modules build by hand.
#include "scene_json_text.h"

#include <stdio.h>

std::string scene_json_esc(const char *s)
{
    std::string out;
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char tmp[8];
            snprintf(tmp, sizeof(tmp), "\\u%04x", c);
            out += tmp;
        } else {
            out += (char)c;
        }
    }
    return out;
}
