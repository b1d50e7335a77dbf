#include "process_utils.h"

#include <stdio.h>
#include <stdlib.h>

namespace nubra {

void Process_utils::exit(const char *message, int status)
{
    fflush(stdout);
    fprintf(stderr, "[%s:%d (%s)] exit code %d %s\n", __FILE__, __LINE__, __func__, status,
            message ? message : "");
    fflush(stderr);
    ::exit(status);
}

void Process_utils::exit_code(int status)
{
    ::exit(status);
}

} // namespace nubra
