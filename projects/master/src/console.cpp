/*
 * Turns typed lines into calls of command handlers. The read loop hands each line to the parser,
 * which cuts it into words, empties the argument stack and lets the dispatcher walk the command
 * table, going down one table for each group word. The words after the command are converted and
 * pushed as its signature says, and the handler, which takes no parameters itself, pops them from
 * the console it can reach through instance(). Dispatcher and handlers meet on that one shared
 * stack, so a handler has to pop its arguments before another line is parsed.
 */
#include "console.h"

#include "nubra_str.h"
#include "quarn_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <new>
#include <string>

#include <readline/history.h>
#include <readline/readline.h>

namespace app {

namespace {

Console *s_console = nullptr;

const char k_prompt[] = "\033[49;34mV6 $ \033[0m";

const char *type_name(char letter)
{
    switch (letter) {
    case 'b': return " STRING";
    case 'q': return " INT32";
    case 'r': return " INT16";
    case 's': return " INT8";
    case 'u': return " UINT8";
    case 'v': return " UINT16";
    case 'w': return " UINT32";
    default: return " ERR-TYPE";
    }
}

// The empty handler alone marks a group, so a row with neither handler nor sub-table counts as one
// too; that is why callers check group for null before using it.
bool is_group(const Console::cmdEntry &row)
{
    return !row.handler;
}

// The help listing. When the word was found and the table's first row is a group, the listing
// shows that group's table instead.
int print_help(const Console::cmdEntry *table, bool found)
{
    if (found && table && table[0].name && is_group(table[0]) && table[0].group)
        table = table[0].group;
    std::string out = "\n使用帮助:\n";
    for (const Console::cmdEntry *row = table; row && row->name; row++) {
        if (is_group(*row)) {
            out += std::string("\t") + row->name + " > : \t" + (row->help ? row->help : "") + "\n";
        } else {
            std::string types;
            for (const char *s = row->signature ? row->signature : ""; *s; s++)
                types += type_name(*s);
            out += std::string("\t") + row->name + " 参数(" + types + ") : \t" + (row->help ? row->help : "") + "\n";
        }
    }
    out += "\n(*^_^*)\n";
    fputs(out.c_str(), stdout);
    fflush(stdout);
    return 0;
}

} // namespace

Console::Console(const cmdEntry *table)
    : table_(table), args_(new uint8_t[ARG_BUFFER_SIZE]()), cursor_(args_.get())
{
    s_console = this;
    QUARN_LOG_I("Console 构造完毕.");
}

Console::~Console()
{
    // A console built later may have taken over the pointer, and that one must stay reachable.
    if (s_console == this)
        s_console = nullptr;
}

Console *Console::instance()
{
    return s_console;
}

void Console::set_line_hook(std::function<void(char *line)> hook)
{
    line_hook_ = std::move(hook);
}

void Console::run()
{
    for (;;) {
        char *line = readline(k_prompt);
        if (!line) {
            // End of input: read again, without spinning on a closed terminal.
            usleep(100 * 1000);
            continue;
        }
        add_history(line);
        nubra_str_squeeze_blanks(line);
        if (line_hook_) {
            // The hook is moved out and the member cleared before the call, so a hook that
            // installs another one keeps it for the following line. The hooked line still goes to
            // the parser afterwards.
            std::function<void(char *)> hook = std::move(line_hook_);
            line_hook_ = nullptr;
            hook(line);
        }
        parser(line);
        free(line);
    }
}

int Console::parser(char *line)
{
    if (!line)
        return 0;
    char(*words)[WORD_SIZE] = new (std::nothrow) char[MAX_WORDS][WORD_SIZE];
    if (!words)
        return 0;
    int n = nubra_str_split(line, &words[0][0], MAX_WORDS, WORD_SIZE, " ");
    if (n <= 0) {
        delete[] words;
        return 0;
    }
    // Drops what an earlier line left behind, such as arguments pushed before a mismatch was
    // found.
    reset_stack();
    int result = console_dispatch(0, n, words, table_);
    delete[] words;
    return result;
}

void Console::push_string(const char *text)
{
    size_t len = strnlen(text ? text : "", WORD_SIZE - 1);
    if (room() < len + 1)
        return;
    memcpy(cursor_, text, len);
    cursor_[len] = (uint8_t)len;
    cursor_ += len + 1;
}

// For "abc" the stack holds a, b, c, 3: the 3 is read, overwritten with the terminator, and the
// cursor drops by 4. The result points into the stack, so the next push may overwrite it.
const char *Console::pop_string()
{
    if (stack_used() < 1)
        return "";
    uint8_t len = cursor_[-1];
    if (stack_used() < (size_t)len + 1)
        return "";
    cursor_[-1] = '\0';
    cursor_ -= (size_t)len + 1;
    return (const char *)cursor_;
}

const Console::cmdEntry *console_find_entry(const Console::cmdEntry *table, const char *word)
{
    if (!table || !word)
        return nullptr;
    for (const Console::cmdEntry *row = table; row->name; row++)
        if (strcasecmp(row->name, word) == 0)
            return row;
    return nullptr;
}

int console_dispatch(int i, int n, char (*words)[Console::WORD_SIZE], const Console::cmdEntry *table)
{
    if (!words || i < 0 || i >= n)
        return print_help(table, false);
    const Console::cmdEntry *row = console_find_entry(table, words[i]);
    if (!row)
        return print_help(table, false);

    if (is_group(*row)) {
        if (n > i + 1 && row->group)
            return console_dispatch(i + 1, n, words, row->group);
        return print_help(table, true);
    }
    if (!row->signature)
        return print_help(table, true);
    // An empty signature needs neither the stack nor further words, unlike a null one, which only
    // prints the help.
    if (!*row->signature) {
        row->handler();
        return 1;
    }
    if (n <= i + 1)
        return print_help(table, true);
    Console *con = Console::instance();
    if (!con)
        return print_help(table, true);
    int w = i + 1;
    for (const char *s = row->signature; *s; s++) {
        if (w >= n)
            return print_help(table, true);
        const char *word = words[w++];
        unsigned long v = 0;
        // Base 0 reads 0x1F as 31 and 010 as 8. The casts below keep the low bits: 300 becomes 44
        // for 'u', and -1 wraps to all ones, which 's' turns back into -1.
        if (*s != 'b')
            v = strtoul(word, nullptr, 0);
        switch (*s) {
        case 'b': con->push_string(word); break;
        case 'q': con->push<int32_t>((int32_t)(uint32_t)v); break;
        case 'r': con->push<int16_t>((int16_t)(uint16_t)v); break;
        case 's': con->push<int8_t>((int8_t)(uint8_t)v); break;
        case 'u': con->push<uint8_t>((uint8_t)v); break;
        case 'v': con->push<uint16_t>((uint16_t)v); break;
        case 'w': con->push<uint32_t>((uint32_t)v); break;
        default: return print_help(table, true);
        }
    }
    row->handler();
    return 1;
}

} // namespace app
