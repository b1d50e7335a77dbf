// Stand-in of the panel's UI program on a PC: it only waits, under the UI program's own name.
#include <unistd.h>

int main()
{
    for (;;)
        pause();
}
