// Standard output of the built-in functions. A report writes two diagnostic lines per attribute;
// while a report's attributes are converted (an mt_out_hold lives), the lines that the built-in
// functions write through mt_out_write gather in the hold and go out in one write when it ends.
// What else prints meanwhile writes what is held first (mt_out_flush; mt_out_printf in the
// built-in functions), so that standard output keeps its order.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// The held lines of one thread, on its stack; a hold inside another leaves the outer one in use.
// A hold made with on false holds nothing (while debug lines, which go out on their own, are on).
class mt_out_hold {
public:
    explicit mt_out_hold(bool on);
    ~mt_out_hold(); // writes what it holds
    mt_out_hold(const mt_out_hold &) = delete;
    mt_out_hold &operator=(const mt_out_hold &) = delete;

    size_t n;
    char b[1024]; // about ten attributes' lines; more go out whenever it is full

    // The lines of the last attribute of one numeric parameter, with what they are made of: an
    // attribute of the same format text, length and type writes them again without making them.
    struct {
        size_t n; // 0: none
        size_t fmt_len;
        uint64_t text_id; // the format's, when it had one (mt_param_fmt)
        uint8_t L, T;
        uint32_t payload_len;
        char text[192];
    } last;

private:
    bool outer_;
};

// The thread's hold, or null. Read for every line, hence a plain thread-local word of the program.
extern __thread mt_out_hold *t_mt_out_hold __attribute__((tls_model("initial-exec")));

// Writes what is held, if anything.
void mt_out_flush(void);

// printf after mt_out_flush.
int mt_out_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes what is held, then keeps the text in the hold, or writes it too when it is longer.
void mt_out_write_now(const char *s, size_t n);

// Adds the text to the thread's hold, or writes it when there is none (or no room).
static inline void mt_out_write(const char *s, size_t n)
{
    mt_out_hold *h = t_mt_out_hold;
    if (h == nullptr) {
        fwrite(s, 1, n, stdout);
    } else if (n <= sizeof(h->b) - h->n) {
        memcpy(h->b + h->n, s, n);
        h->n += n;
    } else {
        mt_out_write_now(s, n);
    }
}
