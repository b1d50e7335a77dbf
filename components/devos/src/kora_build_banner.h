// The gateway layer's version banner: three lines, each ended by CR LF; the second names the build
// time and account. Defined in a source generated at configure time.
#pragma once

extern const char kora_build_banner[];
