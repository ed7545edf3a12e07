/*
 * Drives the expression evaluator from text to number and checks values, error texts, reuse of a
 * parsed tree, and very deep or very long input. Most tests go through eval(), which supplies the
 * same constants and caller functions each time and gives NaN when the text cannot be evaluated.
 * Names and their values or routines are parallel arrays that must keep the same order, and a null
 * pointer ends each list of names.
 */
#include "codec/expression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

const char *const kConstantNames[] = {"PI", "X", nullptr};
const double kConstantValues[] = {M_PI, 7.0};

// Counts its calls through opaque, which must therefore point to an int on every evaluation that
// reaches it.
double twice(void *opaque, double a) {
    ++*static_cast<int *>(opaque);
    return 2 * a;
}
double difference(void *, double a, double b) { return a - b; }

const ExpressionFunction1 kFunctions1[] = {twice};
const char *const kFunction1Names[] = {"twice", nullptr};
const ExpressionFunction2 kFunctions2[] = {difference};
const char *const kFunction2Names[] = {"diff", nullptr};

double eval(const std::string &text, const char **error = nullptr, int *calls = nullptr) {
    // Stands in when a test passes no counter, since twice() writes through the pointer without
    // checking it.
    int dummy = 0;
    return expression_evaluate_text(text.c_str(), kConstantValues, kConstantNames, kFunctions1, kFunction1Names,
                                    kFunctions2, kFunction2Names, calls ? calls : &dummy, error);
}

struct Case {
    const char *text;
    double value;
};

TEST(Expression, EvaluatesTableOfCases) {
    // The rows fix some rules that are easy to break. Powers group from the left, so 2^3^2 is 8^2
    // = 64 and not 2^9. A leading minus applies after the power, so -2^2 is -4. B multiplies by 8
    // after the prefix: 1KiB is 1024 x 8 = 8192. mod takes the sign of the divisor, so mod(-1,3)
    // is 2. Variable numbers are limited to 0..9, so a store to 12 is read back from 9 and a store
    // to -3 from 0.
    const Case cases[] = {
        {"2*3+4", 10},
        {"2^3^2", 64},
        {"-2^2", -4},
        {"2^-1", 0.5},
        {"(1;2)", 2},
        {"1-2-3", -4},
        {"8/2/2", 2},
        {"-(1+2)*2", -6},
        {" 1 +\t2 \n", 3},
        {"1+2", 3},
        {"PI", M_PI},
        {"2*X", 14},
        {"-X", -7},
        {"1k", 1000},
        {"1K", 1000},
        {"1M", 1e6},
        {"2m", 2e-3},
        {"1u", 1e-6},
        {"3G", 3e9},
        {"1Ki", 1024},
        {"1ki", 1024},
        {"1Mi", 1048576},
        {"1Gi", 1073741824},
        {"1B", 8},
        {"1KiB", 8192},
        {"1kB", 8000},
        {"1e3", 1000},
        {"sin(0)", 0},
        {"cos(0)", 1},
        {"sinh(0)", 0},
        {"cosh(0)", 1},
        {"exp(0)", 1},
        {"log(1)", 0},
        {"abs(-3)", 3},
        {"atan(1)*4", M_PI},
        {"squish(0)", 0.5},
        {"gauss(0)", 1 / std::sqrt(2 * M_PI)},
        {"mod(7,3)", 1},
        {"mod(-1,3)", 2},
        {"max(2,5)", 5},
        {"min(2,5)", 2},
        {"eq(2,2)", 1},
        {"eq(2,3)", 0},
        {"gt(3,2)", 1},
        {"gt(2,2)", 0},
        {"gte(2,2)", 1},
        {"lt(1,2)", 1},
        {"lt(2,2)", 0},
        {"lte(2,2)", 1},
        {"lte(3,2)", 0},
        {"st(3,5);ld(3)", 5},
        {"st(12,4);ld(9)", 4},
        {"st(-3,6);ld(0)", 6},
        {"ld(5)", 0},
        {"st(0,0);while(lt(ld(0),10),st(0,ld(0)+1))", 10},
        {"diff(5,3)", 2},
        {"twice(4)", 8},
        {"-twice(4)", -8},
    };
    for (const Case &c : cases) {
        // Success must overwrite this with null, not just leave it alone.
        const char *error = "unset";
        double v = eval(c.text, &error);
        // The tolerance grows with values above 1, so 3e9 is not held to an absolute 1e-12.
        EXPECT_NEAR(v, c.value, 1e-12 * std::max(1.0, std::fabs(c.value))) << c.text;
        EXPECT_EQ(error, nullptr) << c.text;
    }
}

TEST(Expression, LogisticRisesWithItsArgument) {
    EXPECT_NEAR(eval("squish(2)"), 1 / (1 + std::exp(-2.0)), 1e-15);
    EXPECT_GT(eval("squish(1)"), eval("squish(-1)"));
}

// The loop's value is that of its last pass, and without a pass there is none.
TEST(Expression, LoopThatNeverRunsIsNotANumber) { EXPECT_TRUE(std::isnan(eval("while(0,1)"))); }

TEST(Expression, CallerRoutineCalledOncePerEvaluation) {
    int calls = 0;
    EXPECT_EQ(eval("twice(1)+twice(2)", nullptr, &calls), 6);
    EXPECT_EQ(calls, 2);
}

TEST(Expression, ParseErrorsGiveTheirTexts) {
    const char *texts[] = {"foo", "1+", "bar(1)", "(1", "sin(1", "sin1+(2)", "2)", "1,2", "PIX", "", "()"};
    for (const char *t : texts) {
        const char *error = nullptr;
        EXPECT_TRUE(std::isnan(eval(t, &error))) << t;
        EXPECT_NE(error, nullptr) << t;
    }
    const char *error = nullptr;
    eval("bar(1)", &error);
    // Compared again after later calls, so an error text must stay valid beyond the call that gave
    // it.
    const char *unknown_function = error;
    eval("foo", &error);
    EXPECT_STRNE(error, unknown_function);
    eval("(1", &error);
    EXPECT_STRNE(error, unknown_function);
}

TEST(Expression, VerifyFailuresGiveNoErrorText) {
    // These texts are well formed but lack an argument. They fail in the check after parsing, so
    // the result is NaN while the error stays null.
    const char *texts[] = {"max(1)", "st(1)", "while(1)", "diff(1)", "mod(2)"};
    for (const char *t : texts) {
        const char *error = "unset";
        EXPECT_TRUE(std::isnan(eval(t, &error))) << t;
        EXPECT_EQ(error, nullptr) << t;
        EXPECT_EQ(expression_parse(t, nullptr, nullptr, nullptr, kFunctions2, kFunction2Names, nullptr), nullptr);
    }
}

TEST(Expression, ParsedTreeVerifiesAndEvaluatesRepeatedly) {
    // The caller owns the tree and frees it once; evaluating does not use it up.
    ExpressionNode *tree =
        expression_parse("st(0,ld(0)+X);ld(0)", kConstantNames, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(expression_verify(tree), 1);
    // Variables start at 0 on every evaluation.
    EXPECT_EQ(expression_eval_tree(tree, kConstantValues, nullptr), 7);
    // If variable 0 kept its 7 from the first run, this would give 14.
    EXPECT_EQ(expression_eval_tree(tree, kConstantValues, nullptr), 7);
    expression_free(tree);
    // Null is accepted by both: it does not verify, and freeing it does nothing.
    EXPECT_EQ(expression_verify(nullptr), 0);
    expression_free(nullptr);
}

std::string nested(int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); }

TEST(Expression, NestingBudgetIsOneHundredLists) {
    EXPECT_EQ(eval(nested(99)), 1);  // the top level is the hundredth list
    EXPECT_TRUE(std::isnan(eval(nested(100))));
    EXPECT_TRUE(std::isnan(eval(nested(5000))));
    std::string calls;
    // Function arguments draw on the same nesting budget as plain parentheses, so 120 nested calls
    // are refused too.
    for (int i = 0; i < 120; i++) calls += "abs(";
    calls += "1" + std::string(120, ')');
    EXPECT_TRUE(std::isnan(eval(calls)));
}

TEST(Expression, HugeInputsDoNotExhaustTheStack) {
    // These chains are long but not nested, so the nesting budget does not stop them. They must
    // give their exact value without recursion as deep as the chain is long.
    std::string sum = "1";
    for (int i = 0; i < 100000; i++) sum += "+1";
    EXPECT_EQ(eval(sum), 100001);

    std::string product = "1";
    for (int i = 0; i < 100000; i++) product += "*1";
    EXPECT_EQ(eval(product), 1);

    std::string power = "1";
    for (int i = 0; i < 100000; i++) power += "^2";
    EXPECT_EQ(eval(power), 1);

    std::string sequence = "1";
    for (int i = 0; i < 100000; i++) sequence += ";2";
    EXPECT_EQ(eval(sequence), 2);

    // Long chains inside every level of nesting.
    std::string deep;
    // Each of the 99 levels adds 3 to the innermost 1, giving 298.
    for (int i = 0; i < 99; i++) deep += "(1+1+1+";
    deep += "1";
    for (int i = 0; i < 99; i++) deep += ")";
    EXPECT_EQ(eval(deep), 3 * 99 + 1);

    EXPECT_TRUE(std::isnan(eval(std::string(100000, '('))));
    EXPECT_TRUE(std::isnan(eval(std::string(100000, ')'))));
    EXPECT_TRUE(std::isnan(eval(std::string(100000, '-'))));
    EXPECT_TRUE(std::isnan(eval(std::string(100000, 'x'))));
    // The error comes only at the very end, after the whole long sum has been read.
    std::string broken = sum + "+";
    EXPECT_TRUE(std::isnan(eval(broken)));
}

}  // namespace
