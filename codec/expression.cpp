// Expression parser and evaluator (see expression.h for the grammar).
#include "codec/expression.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/log.h"
#include "util/memory.h"

namespace {

// Limits how many parse_list calls may be open at once, the outermost included. A level is given
// back on leaving, so long expressions pass and only deep ones are refused.
constexpr int NESTING_BUDGET = 100;
constexpr int VARIABLE_COUNT = 10;

// Logistic 1 / (1 + exp(K1 * a)); Gaussian exp(-(a * a) * K2) / K3.
constexpr double LOGISTIC_K1 = -1.0;
constexpr double GAUSSIAN_K2 = 0.5;
const double GAUSSIAN_K3 = std::sqrt(2.0 * M_PI);

// A binary prefix letter of decimal exponent e scales by 2^(e / divisor):
// k (3) gives 2^10, M (6) gives 2^20.
constexpr double BINARY_PREFIX_DIVISOR = 0.3;
constexpr double BYTE_FACTOR = 8.0;

const char ERROR_MISSING_OPEN[] = "missing '(' or unknown name";
const char ERROR_MISSING_CLOSE[] = "missing ')'";
const char ERROR_UNKNOWN_FUNCTION[] = "unknown function";
const char ERROR_TRAILING[] = "unexpected text after the expression";

// Decimal exponents of the SI prefix letters, indexed from 'E' to 'z'.
int prefix_exponent(char c) {
    switch (c) {
    case 'y': return -24;
    case 'z': return -21;
    case 'a': return -18;
    case 'f': return -15;
    case 'p': return -12;
    case 'n': return -9;
    case 'u': return -6;
    case 'm': return -3;
    case 'c': return -2;
    case 'd': return -1;
    case 'h': return 2;
    case 'k': return 3;
    case 'K': return 3;
    case 'M': return 6;
    case 'G': return 9;
    case 'T': return 12;
    case 'P': return 15;
    case 'E': return 18;
    case 'Z': return 21;
    case 'Y': return 24;
    default: return 0;
    }
}

struct BuiltIn {
    const char *name;
    int32_t kind;
    double (*library)(double);
    bool swap_operands;  // lte and lt are gte and gt with the operands swapped
};

// Resolution order: a name that is the prefix of another comes after it.
const BuiltIn BUILT_INS[] = {
    {"sinh", ExpressionKind::Function1, std::sinh, false},   {"sin", ExpressionKind::Function1, std::sin, false},
    {"cosh", ExpressionKind::Function1, std::cosh, false},   {"cos", ExpressionKind::Function1, std::cos, false},
    {"tanh", ExpressionKind::Function1, std::tanh, false},   {"tan", ExpressionKind::Function1, std::tan, false},
    {"asin", ExpressionKind::Function1, std::asin, false},   {"acos", ExpressionKind::Function1, std::acos, false},
    {"atan", ExpressionKind::Function1, std::atan, false},   {"exp", ExpressionKind::Function1, std::exp, false},
    {"log", ExpressionKind::Function1, std::log, false},     {"abs", ExpressionKind::Function1, std::fabs, false},
    {"squish", ExpressionKind::Logistic, nullptr, false},    {"gauss", ExpressionKind::Gaussian, nullptr, false},
    {"mod", ExpressionKind::Modulo, nullptr, false},         {"max", ExpressionKind::Maximum, nullptr, false},
    {"min", ExpressionKind::Minimum, nullptr, false},        {"eq", ExpressionKind::Equal, nullptr, false},
    {"gte", ExpressionKind::GreaterOrEqual, nullptr, false}, {"gt", ExpressionKind::Greater, nullptr, false},
    {"lte", ExpressionKind::GreaterOrEqual, nullptr, true},  {"lt", ExpressionKind::Greater, nullptr, true},
    {"ld", ExpressionKind::LoadVariable, nullptr, false},    {"st", ExpressionKind::StoreVariable, nullptr, false},
    {"while", ExpressionKind::Loop, nullptr, false},
};

// State shared by the recursive descent functions, which go from parse_list through parse_sum,
// parse_term and parse_factor to parse_primary. Each one starts at cursor and, on success, leaves
// it on the first character it did not use. The name arrays end with a null pointer and run
// parallel to the function arrays.
struct Parser {
    int budget;
    const char *cursor;
    const char *const *constant_names;
    const ExpressionFunction1 *functions1;
    const char *const *function1_names;
    const ExpressionFunction2 *functions2;
    const char *const *function2_names;
    const char **error;
    // Once set it is not cleared. Callers test it instead of a null result, because parse_list
    // also returns null without failing when the budget is spent.
    bool failed;
};

void fail(Parser *p, const char *text) {
    p->failed = true;
    if (p->error && text) *p->error = text;
}

// Takes ownership of both operands, even on failure: they are freed here, so a caller must not
// free them after a null return. The multiplier scales the node's result and carries the signs; in
// a Number node it is the value itself.
ExpressionNode *make_node(Parser *p, int32_t kind, double multiplier, ExpressionNode *a, ExpressionNode *b) {
    auto *n = static_cast<ExpressionNode *>(memory_alloc_zeroed(sizeof(ExpressionNode)));
    if (!n) {
        expression_free(a);
        expression_free(b);
        fail(p, nullptr);
        return nullptr;
    }
    n->kind = kind;
    n->multiplier = multiplier;
    n->a = a;
    n->b = b;
    return n;
}

ExpressionNode *parse_list(Parser *p);

// Exact comparison of the name text [start, end) with a listed name.
bool name_equals(const char *start, const char *end, const char *name) {
    size_t length = static_cast<size_t>(end - start);
    return std::strlen(name) == length && std::memcmp(start, name, length) == 0;
}

ExpressionNode *parse_primary(Parser *p) {
    char *end = nullptr;
    // strtod takes a sign, an exponent, hexadecimal, inf and nan itself, so text it accepts does
    // not reach the name lookups below.
    double value = std::strtod(p->cursor, &end);
    if (end != p->cursor) {
        p->cursor = end;
        int e = prefix_exponent(*p->cursor);
        if (e != 0) {
            if (p->cursor[1] == 'i') {
                // 1Ki is scaled by 2^(3 / 0.3) = 1024, while 1K is scaled by 10^3; a following B
                // then makes 1KiB 8192.
                value *= std::pow(2.0, e / BINARY_PREFIX_DIVISOR);
                p->cursor += 2;
            } else {
                value *= std::pow(10.0, e);
                p->cursor += 1;
            }
        }
        if (*p->cursor == 'B') {
            value *= BYTE_FACTOR;
            p->cursor++;
        }
        return make_node(p, ExpressionKind::Number, value, nullptr, nullptr);
    }

    if (p->constant_names) {
        for (int32_t i = 0; p->constant_names[i]; i++) {
            size_t length = std::strlen(p->constant_names[i]);
            // Only the start of the text is compared and the first hit wins, so where one constant
            // name begins another, the longer must be listed first. An empty name is skipped since
            // it would match everywhere.
            if (length && std::strncmp(p->cursor, p->constant_names[i], length) == 0) {
                p->cursor += length;
                ExpressionNode *n = make_node(p, ExpressionKind::Constant, 1.0, nullptr, nullptr);
                // The index is kept rather than a value, so one tree can be evaluated with
                // different constant_values, listed in the same order as the names.
                if (n) n->function.index = i;
                return n;
            }
        }
    }

    // The name is taken as everything up to the next parenthesis, whatever lies between. In
    // foo+sin(1) with no constant foo, the name is foo+sin, which matches no built-in.
    const char *open = std::strchr(p->cursor, '(');
    if (!open) {
        fail(p, ERROR_MISSING_OPEN);
        return nullptr;
    }
    if (open == p->cursor) {
        p->cursor++;
        ExpressionNode *inner = parse_list(p);
        if (p->failed) return nullptr;
        if (*p->cursor != ')') {
            expression_free(inner);
            fail(p, ERROR_MISSING_CLOSE);
            return nullptr;
        }
        p->cursor++;
        return inner;
    }

    const char *name = p->cursor;
    p->cursor = open + 1;
    // Arguments are parsed before the name is looked up, so an error inside them is reported
    // rather than an unknown function name. After a failure parse_list has freed its own nodes.
    ExpressionNode *a = parse_list(p);
    if (p->failed) return nullptr;
    ExpressionNode *b = nullptr;
    if (*p->cursor == ',') {
        p->cursor++;
        b = parse_list(p);
        if (p->failed) {
            expression_free(a);
            return nullptr;
        }
    }
    if (*p->cursor != ')') {
        expression_free(a);
        expression_free(b);
        fail(p, ERROR_MISSING_CLOSE);
        return nullptr;
    }
    p->cursor++;

    for (const BuiltIn &f : BUILT_INS) {
        // Names must match in full, so sinh is not taken for sin. Built-ins are searched before
        // the caller's lists, so a caller function with a built-in name is not reached.
        if (!name_equals(name, open, f.name)) continue;
        // lte(x, y) becomes y >= x. With the operands swapped the second argument is also
        // evaluated first, which matters when one of them stores a variable.
        ExpressionNode *n = f.swap_operands ? make_node(p, f.kind, 1.0, b, a) : make_node(p, f.kind, 1.0, a, b);
        if (n) n->function.library = f.library;
        return n;
    }
    if (p->functions1 && p->function1_names) {
        for (int i = 0; p->function1_names[i]; i++) {
            if (!name_equals(name, open, p->function1_names[i])) continue;
            // A surplus second argument is kept in the node so that it gets freed, but it is
            // neither verified nor evaluated.
            ExpressionNode *n = make_node(p, ExpressionKind::CallerFunction1, 1.0, a, b);
            if (n) n->function.caller1 = p->functions1[i];
            return n;
        }
    }
    if (p->functions2 && p->function2_names) {
        for (int i = 0; p->function2_names[i]; i++) {
            if (!name_equals(name, open, p->function2_names[i])) continue;
            ExpressionNode *n = make_node(p, ExpressionKind::CallerFunction2, 1.0, a, b);
            if (n) n->function.caller2 = p->functions2[i];
            return n;
        }
    }
    expression_free(a);
    expression_free(b);
    fail(p, ERROR_UNKNOWN_FUNCTION);
    return nullptr;
}

double read_sign(Parser *p) {
    if (*p->cursor == '-') {
        p->cursor++;
        return -1.0;
    }
    if (*p->cursor == '+') p->cursor++;
    return 1.0;
}

// The leading sign applies after the powers, so -2^2 is -(2^2) = -4. Powers group from the left:
// 2^3^2 is (2^3)^2 = 64, not 2^9.
ExpressionNode *parse_factor(Parser *p) {
    double sign = read_sign(p);
    ExpressionNode *node = parse_primary(p);
    if (p->failed) return nullptr;
    while (*p->cursor == '^') {
        p->cursor++;
        // An exponent has its own sign, so 2^-1 scales the exponent node by -1 and gives 0.5.
        double exponent_sign = read_sign(p);
        ExpressionNode *exponent = parse_primary(p);
        if (p->failed) {
            expression_free(node);
            return nullptr;
        }
        // The node can be null without a failure when the nesting budget ran out inside a
        // parenthesis; a tree left with such a gap is rejected by verify_node.
        if (exponent) exponent->multiplier *= exponent_sign;
        node = make_node(p, ExpressionKind::Power, 1.0, node, exponent);
        if (p->failed) return nullptr;
    }
    if (node) node->multiplier *= sign;
    return node;
}

// Builds a left-leaning tree, so 8/4/2 is (8/4)/2 = 1. The operand already built is freed here
// when the next factor fails.
ExpressionNode *parse_term(Parser *p) {
    ExpressionNode *node = parse_factor(p);
    if (p->failed) return nullptr;
    while (*p->cursor == '*' || *p->cursor == '/') {
        int32_t kind = *p->cursor == '*' ? ExpressionKind::Product : ExpressionKind::Quotient;
        p->cursor++;
        ExpressionNode *rhs = parse_factor(p);
        if (p->failed) {
            expression_free(node);
            return nullptr;
        }
        node = make_node(p, kind, 1.0, node, rhs);
        if (p->failed) return nullptr;
    }
    return node;
}

ExpressionNode *parse_sum(Parser *p) {
    ExpressionNode *node = parse_term(p);
    if (p->failed) return nullptr;
    // The sign stays for the next factor to read.
    while (*p->cursor == '+' || *p->cursor == '-') {
        // 1-2*3 becomes a Sum of 1 and the product of -2 and 3, giving -5, so no subtraction kind
        // is needed.
        ExpressionNode *rhs = parse_term(p);
        if (p->failed) {
            expression_free(node);
            return nullptr;
        }
        node = make_node(p, ExpressionKind::Sum, 1.0, node, rhs);
        if (p->failed) return nullptr;
    }
    return node;
}

// Statements are joined by semicolons, and apply_binary gives the last one's value. Function
// arguments and parentheses come back here, so this is where nesting is counted.
ExpressionNode *parse_list(Parser *p) {
    // Returns null with failed unset and the cursor unmoved. The caller's check for a closing
    // parenthesis, or verify_node, then turns this into a failed parse.
    if (p->budget <= 0) return nullptr;
    p->budget--;
    ExpressionNode *node = parse_sum(p);
    while (!p->failed && *p->cursor == ';') {
        p->cursor++;
        ExpressionNode *rhs = parse_sum(p);
        if (p->failed) {
            expression_free(node);
            node = nullptr;
            break;
        }
        node = make_node(p, ExpressionKind::Sequence, 1.0, node, rhs);
    }
    p->budget++;
    return p->failed ? nullptr : node;
}

bool is_leaf(int32_t kind) { return kind == ExpressionKind::Number || kind == ExpressionKind::Constant; }

// These kinds ignore their second operand, so verify_node must not demand it; a new one-argument
// kind has to be added here.
bool needs_one_operand(int32_t kind) {
    return kind == ExpressionKind::Function1 || kind == ExpressionKind::CallerFunction1 ||
           kind == ExpressionKind::Logistic || kind == ExpressionKind::Gaussian || kind == ExpressionKind::LoadVariable;
}

// Kinds whose first operand is evaluated before the second and that the
// parser chains along the first operand (sums, products, powers, sequences).
bool is_chain(int32_t kind) { return kind >= ExpressionKind::Modulo && kind <= ExpressionKind::StoreVariable; }

// Recurses only into second operands; the parser nests those no deeper than
// a few levels per statement list, so the depth is bounded by the budget.
bool verify_node(const ExpressionNode *n) {
    for (;;) {
        if (!n) return false;
        if (is_leaf(n->kind)) return true;
        // Missing arguments surface here: max(1) has a null second operand and is rejected without
        // an error text.
        if (!needs_one_operand(n->kind) && !verify_node(n->b)) return false;
        n = n->a;
    }
}

// Lives for one evaluation. Variables start at zero and carry values between st and ld in that
// evaluation only.
struct EvalState {
    const double *constant_values;
    void *opaque;
    double variables[VARIABLE_COUNT];
};

int variable_index(double v) {
    // Clamping keeps the index in 0 to 9 and comes before the cast, as converting not-a-number or
    // a huge double to int is undefined. 3.7 gives 3, 12 gives 9.
    if (std::isnan(v) || v < 0) return 0;
    if (v >= VARIABLE_COUNT - 1) return VARIABLE_COUNT - 1;
    return static_cast<int>(v);
}

double eval_node(EvalState *s, const ExpressionNode *n);

double apply_binary(EvalState *s, const ExpressionNode *n, double a, double b) {
    double m = n->multiplier;
    switch (n->kind) {
    // Rounding down makes the result follow the divisor's sign: mod(-1, 3) is -1 - (-1 * 3) = 2.
    case ExpressionKind::Modulo: return m * (a - std::floor(a / b) * b);
    // With not-a-number on either side, max gives its first operand and min its second.
    case ExpressionKind::Maximum: return m * ((std::isunordered(a, b) || b <= a) ? a : b);
    case ExpressionKind::Minimum: return m * (b > a ? a : b);
    case ExpressionKind::Equal: return m * (a == b ? 1.0 : 0.0);
    case ExpressionKind::Greater: return m * (a > b ? 1.0 : 0.0);
    case ExpressionKind::GreaterOrEqual: return m * (a >= b ? 1.0 : 0.0);
    case ExpressionKind::Power: return m * std::pow(a, b);
    case ExpressionKind::Product: return m * a * b;
    case ExpressionKind::Quotient: return m * (a / b);
    case ExpressionKind::Sum: return m * (a + b);
    case ExpressionKind::Sequence: return m * b;
    // The stored value leaves out the multiplier: -st(0, 3) stores 3 and yields -3.
    case ExpressionKind::StoreVariable: s->variables[variable_index(a)] = b; return m * b;
    default: return NAN;
    }
}

// Evaluates a chain of first-operand-first binary nodes bottom-up without
// recursing along the chain.
double eval_chain(EvalState *s, const ExpressionNode *top) {
    const ExpressionNode *local[64];
    const ExpressionNode **chain = local;
    size_t capacity = sizeof local / sizeof local[0];
    size_t count = 0;
    // Collects nodes from the top down, outermost first. For 1+2+3 the list is the outer Sum, then
    // the inner one; evaluation starts from 1, then walks back to get 3 and 6. This keeps the call
    // depth flat however many terms a sum has.
    for (const ExpressionNode *n = top; n && is_chain(n->kind); n = n->a) {
        if (count == capacity) {
            size_t grown = capacity * 2;
            void *block = chain == local ? memory_alloc(grown * sizeof *chain)
                                         : memory_realloc(chain, grown * sizeof *chain);
            if (!block) {
                if (chain != local) memory_free(chain);
                return NAN;
            }
            if (chain == local) std::memcpy(block, local, sizeof local);
            chain = static_cast<const ExpressionNode **>(block);
            capacity = grown;
        }
        chain[count++] = n;
    }
    double value = eval_node(s, chain[count - 1]->a);
    for (size_t i = count; i-- > 0;) value = apply_binary(s, chain[i], value, eval_node(s, chain[i]->b));
    if (chain != local) memory_free(chain);
    return value;
}

double eval_node(EvalState *s, const ExpressionNode *n) {
    if (!n) return NAN;
    double m = n->multiplier;
    switch (n->kind) {
    case ExpressionKind::Number: return m;
    case ExpressionKind::Constant: return s->constant_values ? m * s->constant_values[n->function.index] : NAN;
    case ExpressionKind::Function1: return m * n->function.library(eval_node(s, n->a));
    case ExpressionKind::CallerFunction1: return m * n->function.caller1(s->opaque, eval_node(s, n->a));
    case ExpressionKind::CallerFunction2: {
        // The second argument is evaluated first, so a variable it stores is already visible to
        // the first.
        double b = eval_node(s, n->b);
        double a = eval_node(s, n->a);
        return m * n->function.caller2(s->opaque, a, b);
    }
    case ExpressionKind::Logistic: return m / (1.0 + std::exp(LOGISTIC_K1 * eval_node(s, n->a)));
    case ExpressionKind::Gaussian: {
        double a = eval_node(s, n->a);
        return m * std::exp(-(a * a) * GAUSSIAN_K2) / GAUSSIAN_K3;
    }
    case ExpressionKind::LoadVariable: return m * s->variables[variable_index(eval_node(s, n->a))];
    case ExpressionKind::Loop: {
        // The result is the last body value, or not-a-number when the body never ran.
        // st(1,3);while(ld(1),st(1,ld(1)-1)) runs the body with 3, 2 and 1 in the variable and
        // yields 0.
        double last = NAN;
        for (;;) {
            double condition = eval_node(s, n->a);
            if (condition == 0) break;  // not-a-number counts as true
            last = eval_node(s, n->b);
        }
        return m * last;
    }
    default:
        if (is_chain(n->kind)) return eval_chain(s, n);
        return NAN;
    }
}

}  // namespace

// Returns a tree the caller frees with expression_free, or null. The nodes keep function pointers
// and indexes rather than text, so the copy can be freed before returning.
ExpressionNode *expression_parse(const char *text, const char *const *constant_names,
                                 const ExpressionFunction1 *functions1, const char *const *function1_names,
                                 const ExpressionFunction2 *functions2, const char *const *function2_names,
                                 const char **error) {
    if (error) *error = nullptr;
    if (!text) return nullptr;
    size_t length = std::strlen(text);
    // Parsing runs on a copy without white space, so the parse functions need not skip blanks; it
    // also means 1 2 reads as 12.
    auto *copy = static_cast<char *>(memory_alloc(length + 1));
    if (!copy) return nullptr;
    size_t w = 0;
    for (size_t i = 0; i < length; i++)
        if (!std::isspace(static_cast<unsigned char>(text[i]))) copy[w++] = text[i];
    copy[w] = '\0';

    Parser p{NESTING_BUDGET,  copy,  constant_names, functions1, function1_names, functions2,
             function2_names, error, false};
    ExpressionNode *tree = parse_list(&p);
    if (!p.failed && *p.cursor != '\0') {
        expression_free(tree);
        tree = nullptr;
        fail(&p, ERROR_TRAILING);
    }
    memory_free(copy);
    if (p.failed) return nullptr;
    if (!verify_node(tree)) {
        expression_free(tree);
        return nullptr;
    }
    return tree;
}

// Leaves the tree unchanged, so it can be evaluated again; each call starts with fresh variables.
double expression_eval_tree(const ExpressionNode *tree, const double *constant_values, void *opaque) {
    EvalState s{};
    s.constant_values = constant_values;
    s.opaque = opaque;
    return eval_node(&s, tree);
}

double expression_evaluate_text(const char *text, const double *constant_values, const char *const *constant_names,
                                const ExpressionFunction1 *functions1, const char *const *function1_names,
                                const ExpressionFunction2 *functions2, const char *const *function2_names, void *opaque,
                                const char **error) {
    ExpressionNode *tree =
        expression_parse(text, constant_names, functions1, function1_names, functions2, function2_names, error);
    if (!tree) return NAN;
    double value = expression_eval_tree(tree, constant_values, opaque);
    expression_free(tree);
    return value;
}

double expression_evaluate_text_logged(const char *text, const double *constant_values,
                                       const char *const *constant_names, const ExpressionFunction1 *functions1,
                                       const char *const *function1_names, const ExpressionFunction2 *functions2,
                                       const char *const *function2_names, void *opaque) {
    const char *error = nullptr;
    double value = expression_evaluate_text(text, constant_values, constant_names, functions1, function1_names,
                                            functions2, function2_names, opaque, &error);
    // Nothing is logged when the parse fails without a text, as on lack of memory or a missing
    // argument.
    if (error) log_message(nullptr, LogLevel::Error, "Cannot evaluate expression '%s': %s\n", text, error);
    return value;
}

int expression_verify(const ExpressionNode *tree) { return verify_node(tree) ? 1 : 0; }

// Frees in constant stack space: a node with a first operand is rotated so
// that the operand becomes the parent, until the node has none and can go.
void expression_free(ExpressionNode *tree) {
    ExpressionNode *n = tree;
    while (n) {
        if (n->a) {
            ExpressionNode *left = n->a;
            // For 1+2 the Sum is hung under node 1 as its second operand, then 1, Sum and 2 are
            // freed in turn.
            n->a = left->b;
            left->b = n;
            n = left;
        } else {
            ExpressionNode *next = n->b;
            memory_free(n);
            n = next;
        }
    }
}
