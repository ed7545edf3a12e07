// Arithmetic expressions in option values: parse a text into a tree of nodes,
// check it, evaluate it in double precision and free it.
//
// Grammar (white space is ignored everywhere):
//   list    = sum (';' sum)*                    each ';' a Sequence node
//   sum     = term (('+' | '-') term)*          a - b reads as a + (-b)
//   term    = factor (('*' | '/') factor)*
//   factor  = [sign] primary ('^' [sign] primary)*   left to right: 2^3^2 = 64
//   primary = number [prefix ['i']] ['B'] | constant | '(' list ')'
//           | name '(' list [',' list] ')'
// A number may carry an SI prefix (k = 1e3, m = 1e-3, ...); with a following
// 'i' the prefix is binary (Ki = 2^10, Mi = 2^20); 'B' then multiplies by 8.
//
// Built-in functions: sinh sin cosh cos tanh tan asin acos atan exp log abs,
// squish(x) = 1 / (1 + exp(-x)) (the standard logistic),
// gauss(x) = exp(-x*x/2) / sqrt(2*pi) (the standard normal density),
// mod(a,b) = a - floor(a/b)*b, max, min, eq, gte, gt, lte, lt (1 or 0),
// ld(i) loads variable i, st(i,v) stores v in variable i and gives v,
// while(c,body) repeats body while c is non-zero and gives the last body.
// Ten variables 0..9, all 0 when an evaluation starts; an index is truncated
// and limited to 0..9 (not-a-number gives 0).
//
// Nesting is limited to 100 statement lists (each parenthesis or function
// argument is one); long flat chains such as 1+1+1+... are built, checked,
// evaluated and freed without recursion along the chain.
#pragma once

#include <cstdint>

struct ExpressionKind {
    enum : int32_t {
        Number = 0,
        Constant = 1,
        Function1 = 2,        // built-in library function of one argument
        CallerFunction1 = 3,  // caller's routine of one argument
        CallerFunction2 = 4,  // caller's routine of two arguments (b evaluated first)
        Logistic = 5,
        Gaussian = 6,
        LoadVariable = 7,
        Modulo = 8,
        Maximum = 9,
        Minimum = 10,
        Equal = 11,
        Greater = 12,
        GreaterOrEqual = 13,
        Power = 14,
        Product = 15,
        Quotient = 16,
        Sum = 17,
        Sequence = 18,
        StoreVariable = 19,
        Loop = 20,
    };
};

using ExpressionFunction1 = double (*)(void *opaque, double a);
using ExpressionFunction2 = double (*)(void *opaque, double a, double b);

struct ExpressionNode {
    int32_t kind;       // ExpressionKind
    double multiplier;  // value of a number; otherwise 1 or the sign of the primary
    union {
        double (*library)(double);  // Function1
        ExpressionFunction1 caller1;
        ExpressionFunction2 caller2;
        int32_t index;  // Constant: index into the constant lists
    } function;
    ExpressionNode *a;
    ExpressionNode *b;
};

// Name lists end with null; a null list means none. *error (when error is not
// null) is cleared first and receives a fixed text when the text does not
// parse: missing opening parenthesis or unknown name, missing closing
// parenthesis, unknown function, or text left after the expression. A tree
// that parses but fails verification gives null without an error text.
ExpressionNode *expression_parse(const char *text, const char *const *constant_names,
                                 const ExpressionFunction1 *functions1, const char *const *function1_names,
                                 const ExpressionFunction2 *functions2, const char *const *function2_names,
                                 const char **error);
double expression_eval_tree(const ExpressionNode *tree, const double *constant_values, void *opaque);
// Parse, evaluate, free; not-a-number when the text does not parse.
double expression_evaluate_text(const char *text, const double *constant_values, const char *const *constant_names,
                                const ExpressionFunction1 *functions1, const char *const *function1_names,
                                const ExpressionFunction2 *functions2, const char *const *function2_names, void *opaque,
                                const char **error);
// As expression_evaluate_text, and logs an error with the text and the reason
// when the text does not parse.
double expression_evaluate_text_logged(const char *text, const double *constant_values,
                                       const char *const *constant_names, const ExpressionFunction1 *functions1,
                                       const char *const *function1_names, const ExpressionFunction2 *functions2,
                                       const char *const *function2_names, void *opaque);
// 1 when every node has the operands its kind needs, else 0.
int expression_verify(const ExpressionNode *tree);
void expression_free(ExpressionNode *tree);
