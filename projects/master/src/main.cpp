// Entry of the master process.
#include "pkl_root.h"

#include <stdio.h>
#include <unistd.h>

int main(int, char **)
{
    pkl_root_prepare();
    for (;;)
        pause();
}
