// The developers' command line: reads lines with GNU readline, splits them into words, finds the
// command in a table of commands (with nested command groups), converts the following words into
// typed arguments as the command's signature says and calls its handler. Any mismatch prints the
// help listing of the table.
//
// Signature letters: b string, q int32, r int16, s int8, u uint8, v uint16, w uint32. Numbers are
// read with strtoul in base 0 and cut to the argument's width. Arguments are pushed, in signature
// order and native byte order, onto the console's argument stack; a handler takes them back off the
// top, the last argument first (pop<T>(), pop_string()).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>

namespace app {

class Console {
public:
    // One row of a command table; a table ends with a row whose name is null.
    struct cmdEntry {
        const char *name;              // matched without regard to case
        std::function<void()> handler; // empty for a group
        const char *signature;         // command: one letter per argument
        const cmdEntry *group;         // group: the table of its sub-commands
        const char *help;              // one line of help text
    };

    static constexpr size_t ARG_BUFFER_SIZE = 1000;
    static constexpr int MAX_WORDS = 10;
    static constexpr int WORD_SIZE = 32; // a word keeps at most 31 characters

    explicit Console(const cmdEntry *table);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // The console built last (the dispatcher pushes arguments onto its stack).
    static Console *instance();

    // Called once with the next line read, then cleared.
    void set_line_hook(std::function<void(char *line)> hook);
    // The read loop; never returns.
    [[noreturn]] void run();
    // Splits and dispatches one line (cut in place). 1 when a handler ran, 0 otherwise.
    int parser(char *line);

    // The text's characters, then one byte holding its length.
    void push_string(const char *text);
    // The string on top of the stack (its length byte becomes its terminator).
    const char *pop_string();

    template <typename T> void push(T value)
    {
        if (room() < sizeof(T))
            return;
        memcpy(cursor_, &value, sizeof(T));
        cursor_ += sizeof(T);
    }
    template <typename T> T pop()
    {
        T value{};
        if ((size_t)(cursor_ - args_.get()) < sizeof(T))
            return value;
        cursor_ -= sizeof(T);
        memcpy(&value, cursor_, sizeof(T));
        return value;
    }

    // Bytes on the argument stack.
    size_t stack_used() const { return (size_t)(cursor_ - args_.get()); }
    const uint8_t *stack() const { return args_.get(); }
    void reset_stack() { cursor_ = args_.get(); }

private:
    size_t room() const { return ARG_BUFFER_SIZE - stack_used(); }

    const cmdEntry *table_;
    std::unique_ptr<uint8_t[]> args_;
    uint8_t *cursor_;
    std::function<void(char *line)> line_hook_;
};

// The first row of table whose name equals word without regard to case, or null.
const Console::cmdEntry *console_find_entry(const Console::cmdEntry *table, const char *word);
// Dispatches words[i..n) against table. 1 when a handler ran, 0 when the help was printed.
int console_dispatch(int i, int n, char (*words)[Console::WORD_SIZE], const Console::cmdEntry *table);

} // namespace app
