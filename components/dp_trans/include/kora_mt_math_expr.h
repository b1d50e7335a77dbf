// Arithmetic expressions of translation files: an infix text of numbers, names and the operators
// * / % + - << >> & ^ | with parentheses, computed with C-like 32/64-bit integer and float/double
// arithmetic. Pure and reentrant: no heap, all state on the caller's stack.
#pragma once

#include <stdint.h>

// Value types of operands and results.
#define MATH_EXPR_INT32 1
#define MATH_EXPR_INT64 2
#define MATH_EXPR_FLOAT 3
#define MATH_EXPR_DOUBLE 4

#define MATH_EXPR_STACK_MAX 64   // operand and operator entries
#define MATH_EXPR_OPERAND_MAX 32 // characters of one operand

// Supplies the value of a name (an operand that is no number; a leading "-" is part of the text):
// writes it into the 8-byte slot (int32_t, int64_t or float) and returns its type 1, 2 or 3; any
// other return fails the evaluation.
typedef int (*math_expr_resolver)(void *slot, const char *name);

// Evaluates expr; on success writes the result into out (4 bytes for types 1 and 3, 8 bytes for
// 2 and 4) and returns its type 1 to 4. Returns -3 ("invalid param") without out or expr and -1 on
// any other failure: bad syntax, a number with a wrong suffix, an unknown name, a division by
// zero or an integer result outside its type (overflow, INT_MIN / -1, shift counts out of range).
int math_expr_eval(void *out, const char *expr, math_expr_resolver resolver);
