// Operator-precedence evaluation of translation-file expressions over one fixed stack. Every
// integer operation is checked before it runs (overflow, INT_MIN / -1, shift counts), so no
// downloaded text can reach undefined behaviour.
#include "kora_mt_math_expr.h"

#include "kora_mt_trans_priv.h"

#include <limits>
#include <type_traits>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A value with its type; type tells which union member may be read.
struct expr_val {
    int type; // MATH_EXPR_*
    union {
        int32_t i32;
        int64_t i64;
        float f32;
        double f64;
    } v;
};

// One stack slot: op counts only when is_op is set, val only when it is not.
struct expr_entry {
    bool is_op;
    char op; // "<<" is 'l', ">>" is 'r'
    expr_val val;
};

// n is the number of slots in use. push refuses an entry when the stack is full, which bounds how
// deeply an expression can nest.
struct expr_stack {
    expr_entry e[MATH_EXPR_STACK_MAX];
    int n;
};

enum scan_res { SCAN_END = 0, SCAN_TOKEN = 1, SCAN_FAIL = -1 };

// State of the scan. expect_op tells whether an operator or an operand must come next, and so
// whether '-' is a subtraction or a sign. text holds the latest operand and is overwritten by the
// next one.
struct expr_scanner {
    const char *pos;
    bool expect_op;
    bool is_op;
    char op;
    char text[MATH_EXPR_OPERAND_MAX + 1];
};

// '.' counts, so "1.5" stays one token; '-' does not, so "a-b" splits into three tokens without
// spaces.
bool is_name_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '.';
}

// One token; SCAN_END at the end of the text. An operand longer than MATH_EXPR_OPERAND_MAX
// characters fails rather than being cut, so no part of the text is silently ignored.
scan_res scan_next(expr_scanner *s)
{
    while (*s->pos == ' ' || *s->pos == '\t')
        s->pos++;
    char c = *s->pos;
    if (c == '\0')
        return SCAN_END;
    if (!s->expect_op) {
        if (c == '(') {
            s->is_op = true;
            s->op = '(';
            s->pos++;
            return SCAN_TOKEN;
        }
        // A '-' in operand position becomes part of the operand: "3*-2" gives 3, '*' and -2.
        if (!is_name_char(c) && c != '-')
            return SCAN_FAIL;
        size_t n = 0;
        s->text[n++] = c;
        s->pos++;
        while (is_name_char(*s->pos)) {
            if (n == MATH_EXPR_OPERAND_MAX)
                return SCAN_FAIL;
            s->text[n++] = *s->pos++;
        }
        s->text[n] = '\0';
        s->is_op = false;
        s->expect_op = true;
        return SCAN_TOKEN;
    }
    // Two operands in a row, as in "2 3" or "2(3)", have no operator between them and fail.
    if (is_name_char(c) || c == '(')
        return SCAN_FAIL;
    s->is_op = true;
    if (c == '>' && s->pos[1] == '>') {
        s->op = 'r';
        s->pos += 2;
    } else if (c == '<' && s->pos[1] == '<') {
        s->op = 'l';
        s->pos += 2;
    } else {
        // Any other character is taken as an operator here. An unknown one gets precedence 0 and
        // makes the later reduce fail.
        s->op = c;
        s->pos++;
    }
    // A closing parenthesis stands for a finished operand, so an operator must follow it; after
    // the other operators comes an operand.
    s->expect_op = (s->op == ')');
    return SCAN_TOKEN;
}

// A number operand into v: 1 read, 0 no number, -1 a number with a wrong suffix or too large.
int read_number(const char *text, expr_val *v)
{
    const char *p = text;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
    }
    // Decimal numbers need a '.' to get here. "0x" texts are kept out, and digits without a '.'
    // are read as integers below.
    if (*p == '.' || ((*p >= '0' && *p <= '9') && !(p[0] == '0' && p[1] == 'x') && strchr(p, '.'))) {
        char *end = nullptr;
        double d = strtod(p, &end);
        if (end == p)
            return -1;
        if (*end == '\0') {
            v->type = MATH_EXPR_DOUBLE;
            v->v.f64 = neg ? -d : d;
            return 1;
        }
        if ((end[0] == 'f' || end[0] == 'F') && end[1] == '\0') {
            if (d > std::numeric_limits<float>::max())
                return -1; // beyond float: the conversion would be undefined
            v->type = MATH_EXPR_FLOAT;
            v->v.f32 = (float)(neg ? -d : d);
            return 1;
        }
        return -1;
    }
    uint64_t mag = 0;
    // One above INT64_MAX, so that the magnitude of the smallest int64 can be held before the sign
    // is applied.
    const uint64_t limit = (uint64_t)std::numeric_limits<int64_t>::max() + 1; // |INT64_MIN|
    if (p[0] == '0' && p[1] == 'x') {
        p += 2;
        if (mt_hex_val(*p) < 0)
            return -1;
        for (; mt_hex_val(*p) >= 0; p++) {
            // Tested before the shift so that mag cannot lose bits. At exactly limit >> 4 the next
            // digit may still pass the limit, which the check after the loops catches.
            if (mag > (limit >> 4))
                return -1;
            mag = (mag << 4) | (uint64_t)mt_hex_val(*p);
        }
    } else if (*p >= '0' && *p <= '9') {
        for (; *p >= '0' && *p <= '9'; p++) {
            // Rearranged form of mag * 10 + digit > limit that cannot overflow itself.
            if (mag > (limit - (uint64_t)(*p - '0')) / 10)
                return -1;
            mag = mag * 10 + (uint64_t)(*p - '0');
        }
    } else {
        // Not a number: the caller then tries the text as a name.
        return 0;
    }
    if (mag > limit || (mag == limit && !neg))
        return -1;
    bool wide = false;
    if (*p == 'L' || *p == 'l') {
        wide = true;
        p++;
    }
    if (*p != '\0')
        return -1;
    // A number without suffix widens by size: 2147483647 stays int32 and 2147483648 becomes int64.
    // The sign is not considered, so -2147483648 is int64 too.
    if (mag > (uint64_t)std::numeric_limits<int32_t>::max())
        wide = true;
    // The magnitude 2^63 does not fit int64_t, so the minimum is set directly instead of by
    // negation.
    int64_t s = (mag == limit) ? std::numeric_limits<int64_t>::min() : (int64_t)mag;
    if (neg && mag != limit)
        s = -s;
    if (wide) {
        v->type = MATH_EXPR_INT64;
        v->v.i64 = s;
    } else {
        v->type = MATH_EXPR_INT32;
        v->v.i32 = (int32_t)s;
    }
    return 1;
}

// Operator levels in the order of C, where a smaller number binds tighter. '(' and unknown
// characters get 0.
int precedence(char op)
{
    switch (op) {
    case '*':
    case '/':
    case '%':
        return 3;
    case '+':
    case '-':
        return 4;
    case 'l':
    case 'r':
        return 5;
    case '&':
        return 8;
    case '^':
        return 9;
    case '|':
        return 10;
    default:
        return 0;
    }
}

double as_double(const expr_val &v)
{
    switch (v.type) {
    case MATH_EXPR_INT32:
        return v.v.i32;
    case MATH_EXPR_INT64:
        return (double)v.v.i64;
    case MATH_EXPR_FLOAT:
        return v.v.f32;
    default:
        return v.v.f64;
    }
}

int64_t as_int64(const expr_val &v)
{
    return v.type == MATH_EXPR_INT32 ? v.v.i32 : v.v.i64; // only integer operands reach here
}

// Only the four basic operations exist for float and double; '%', shifts and bit operations on
// them fail the expression.
template <typename T> bool float_op(char op, T a, T b, T *r)
{
    switch (op) {
    case '+':
        *r = a + b;
        return true;
    case '-':
        *r = a - b;
        return true;
    case '*':
        *r = a * b;
        return true;
    case '/':
        *r = a / b; // IEEE: x/0 is infinity or NaN
        return true;
    default:
        return false;
    }
}

// C-like integer operation in T (int32_t or int64_t); false where C would be undefined.
template <typename T> bool int_op(char op, T a, T b, T *r)
{
    typedef typename std::make_unsigned<T>::type U;
    const int bits = (int)sizeof(T) * 8;
    switch (op) {
    case '+':
        // The builtins return true on overflow, hence the negation.
        return !__builtin_add_overflow(a, b, r);
    case '-':
        return !__builtin_sub_overflow(a, b, r);
    case '*':
        return !__builtin_mul_overflow(a, b, r);
    case '/':
    case '%':
        if (b == 0 || (a == std::numeric_limits<T>::min() && b == -1))
            return false;
        *r = (op == '/') ? a / b : a % b;
        return true;
    case '&':
        *r = a & b;
        return true;
    case '|':
        *r = a | b;
        return true;
    case '^':
        *r = a ^ b;
        return true;
    case 'l':
        // The width is that of the common operand type: 1<<32 fails in int32, while 1L<<32 gives
        // 4294967296.
        if (b < 0 || b >= bits)
            return false;
        *r = (T)((U)a << b); // two's complement wrap, as the board's C compiler does
        return true;
    case 'r':
        if (b < 0 || b >= bits)
            return false;
        *r = a >> b; // arithmetic shift
        return true;
    default:
        return false;
    }
}

// True when operand, operator, operand lie on top. With a '(' right under the top operand it is
// false, because an operand is never directly followed by '(', so reductions cannot cross an open
// parenthesis.
bool is_triple(const expr_stack *st)
{
    return st->n >= 3 && !st->e[st->n - 3].is_op && st->e[st->n - 2].is_op && !st->e[st->n - 1].is_op;
}

// Replaces the top operand, operator, operand by the result.
bool reduce(expr_stack *st)
{
    if (!is_triple(st))
        return false;
    const expr_val &a = st->e[st->n - 3].val;
    const expr_val &b = st->e[st->n - 1].val;
    char op = st->e[st->n - 2].op;
    // An int32 with an int64 is therefore computed in int64, and an integer with a float in float.
    int t = a.type > b.type ? a.type : b.type; // the type codes rank int32 < int64 < float < double
    expr_val r = {};
    r.type = t;
    bool ok;
    switch (t) {
    case MATH_EXPR_DOUBLE:
        ok = float_op<double>(op, as_double(a), as_double(b), &r.v.f64);
        break;
    case MATH_EXPR_FLOAT:
        ok = float_op<float>(op, (float)as_double(a), (float)as_double(b), &r.v.f32);
        break;
    case MATH_EXPR_INT64:
        ok = int_op<int64_t>(op, as_int64(a), as_int64(b), &r.v.i64);
        break;
    default:
        ok = int_op<int32_t>(op, a.v.i32, b.v.i32, &r.v.i32);
        break;
    }
    if (!ok)
        return false;
    // Result and operator shrink three slots to one; r was computed apart because a and b refer
    // into the stack.
    st->n -= 2;
    st->e[st->n - 1].is_op = false;
    st->e[st->n - 1].val = r;
    return true;
}

bool push(expr_stack *st, const expr_entry &e)
{
    if (st->n >= MATH_EXPR_STACK_MAX)
        return false;
    st->e[st->n++] = e;
    return true;
}

// Reduces until '(' lies right under the top operand, then puts the operand in its place: "( 1 +
// 2" becomes "( 3" and then "3". A ')' without its '(' runs out of entries or triples and fails.
bool close_paren(expr_stack *st)
{
    for (;;) {
        if (st->n < 2)
            return false;
        const expr_entry &below = st->e[st->n - 2];
        if (below.is_op && below.op == '(') {
            if (st->e[st->n - 1].is_op)
                return false;
            st->e[st->n - 2] = st->e[st->n - 1];
            st->n--;
            return true;
        }
        if (!reduce(st))
            return false;
    }
}

// Numbers are tried first, then names through the resolver. The resolver gets a zeroed 8-byte slot
// and returns the type of what it wrote; int32, int64 and float are accepted from it, a double is
// not.
bool read_operand(const char *text, math_expr_resolver resolver, expr_val *v)
{
    int r = read_number(text, v);
    if (r > 0)
        return true;
    if (r < 0 || !resolver)
        return false;
    union {
        int32_t i32;
        int64_t i64;
        float f32;
        unsigned char raw[8];
    } slot;
    memset(&slot, 0, sizeof slot);
    int t = resolver(&slot, text);
    switch (t) {
    case MATH_EXPR_INT32:
        v->v.i32 = slot.i32;
        break;
    case MATH_EXPR_INT64:
        v->v.i64 = slot.i64;
        break;
    case MATH_EXPR_FLOAT:
        v->v.f32 = slot.f32;
        break;
    default:
        return false;
    }
    v->type = t;
    return true;
}

} // namespace

// Returns the type code of the result, -1 for an expression that cannot be evaluated or -3 for a
// null argument. out is written only on success and needs room for 8 bytes, since the type is
// known only afterwards.
int math_expr_eval(void *out, const char *expr, math_expr_resolver resolver)
{
    if (!out || !expr) {
        printf("invalid param\n");
        return -3;
    }
    expr_stack st;
    st.n = 0;
    expr_scanner sc = {};
    sc.pos = expr;
    for (;;) {
        scan_res r = scan_next(&sc);
        if (r == SCAN_FAIL)
            return -1;
        if (r == SCAN_END)
            break;
        if (sc.is_op) {
            if (sc.op == ')') {
                if (!close_paren(&st))
                    return -1;
                continue;
            }
            int prec = precedence(sc.op);
            // Operators on the stack that bind at least as tightly run first, which makes equal
            // levels go left to right: 10-4-3 is 6-3. In 2+3*4 the '+' waits, since 4 <= 3 is
            // false. For '(' prec is 0, so no valid operator is reduced before it is pushed.
            while (is_triple(&st) && precedence(st.e[st.n - 2].op) <= prec) {
                if (!reduce(&st))
                    return -1;
            }
            expr_entry e = {};
            e.is_op = true;
            e.op = sc.op;
            if (!push(&st, e))
                return -1;
        } else {
            expr_entry e = {};
            if (!read_operand(sc.text, resolver, &e.val) || !push(&st, e))
                return -1;
        }
    }
    // What remains has rising tightness towards the top and is reduced from there: 2+3*4 becomes
    // 2+12, then 14. An unclosed '(' fails here or at the next check, as do an empty text and
    // "1+".
    while (st.n > 2) {
        if (!reduce(&st))
            return -1;
    }
    if (st.n != 1 || st.e[0].is_op)
        return -1;
    const expr_val &v = st.e[0].val;
    switch (v.type) {
    case MATH_EXPR_INT32:
        memcpy(out, &v.v.i32, 4);
        break;
    case MATH_EXPR_INT64:
        memcpy(out, &v.v.i64, 8);
        break;
    case MATH_EXPR_FLOAT:
        memcpy(out, &v.v.f32, 4);
        break;
    default:
        memcpy(out, &v.v.f64, 8);
        break;
    }
    return v.type;
}
