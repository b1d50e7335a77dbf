// Standard output of the built-in functions, held back for one write per report.
#include "kora_mt_out.h"

#include <stdarg.h>
#include <stdio.h>

__thread mt_out_hold *t_mt_out_hold __attribute__((tls_model("initial-exec"))) = nullptr;

void mt_out_flush(void)
{
    mt_out_hold *h = t_mt_out_hold;
    if (h != nullptr && h->n > 0) {
        fwrite(h->b, 1, h->n, stdout);
        h->n = 0;
    }
}

void mt_out_write_now(const char *s, size_t n)
{
    mt_out_flush();
    mt_out_hold *h = t_mt_out_hold;
    // The flush emptied the hold, so the text fits whenever it is no longer than the buffer
    // itself.
    if (h != nullptr && n <= sizeof(h->b)) {
        memcpy(h->b, s, n); // the hold was full
        h->n = n;
        return;
    }
    fwrite(s, 1, n, stdout);
}

int mt_out_printf(const char *fmt, ...)
{
    mt_out_flush();
    va_list ap;
    va_start(ap, fmt);
    int r = vprintf(fmt, ap);
    va_end(ap);
    return r;
}

// Only a hold that is on and finds no other one registers itself. An inner hold keeps outer_
// false, so its destructor neither writes nor clears the outer hold's pointer.
mt_out_hold::mt_out_hold(bool on) : n(0), outer_(on && t_mt_out_hold == nullptr)
{
    last.n = 0;
    if (outer_)
        t_mt_out_hold = this;
}

mt_out_hold::~mt_out_hold()
{
    if (outer_) {
        mt_out_flush();
        t_mt_out_hold = nullptr;
    }
}
