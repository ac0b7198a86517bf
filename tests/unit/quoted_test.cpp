#include "common/quoted.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "system_icu.h"

namespace kvu {
namespace {

// `what` is the label used for both the test name and printed output; `quoted` is the whole
// expected result, surrounding double quotes included.
struct QuotedCase {
  const char* what;
  std::string text;
  std::string quoted;
};

// Names the case in test names instead of its bytes.
void PrintTo(const QuotedCase& c, std::ostream* out) {
  *out << c.what;
}

class QuotedTest : public testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedTest, WritesTheQuotedForm) {
  // Only cases that hold a byte outside ASCII go through the skip macro; pure-ASCII cases such as
  // named_controls and quote_and_backslash always run.
  if (test::HasNonAsciiCharacter(GetParam().text)) KVU_SKIP_WITHOUT_ICU();
  EXPECT_EQ(Quoted(GetParam().text), GetParam().quoted);
}

// The name generator returns each case's label, so labels must be unique and use only characters
// gtest accepts in test names. The nul case is built with an explicit length of 3 because a string
// literal alone would stop at the embedded zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedTest,
    testing::Values(
        QuotedCase{"plain", "Access is denied.", "\"Access is denied.\""},
        QuotedCase{"empty", "", "\"\""},
        QuotedCase{"named_controls", "a\tb\rc\nd", R"("a\tb\rc\nd")"},
        QuotedCase{"nul", std::string("x\0y", 3), R"("x\0y")"},
        QuotedCase{"other_controls", "\x01\x1b\x7f\xc2\x85", R"("\u{1}\u{1b}\u{7f}\u{85}")"},
        QuotedCase{"quote_and_backslash", R"(say "hi" \ bye\)", R"("say \"hi\" \\ bye\\")"},
        QuotedCase{"single_quote_kept", "it's", "\"it's\""},
        QuotedCase{"combining_mark", "e\xcc\x81", R"("e\u{301}")"},
        QuotedCase{"format_char",
                   "a\xe2\x80\x8b"
                   "b",
                   R"("a\u{200b}b")"},
        QuotedCase{"private_use", "\xee\x80\x80", R"("\u{e000}")"},
        QuotedCase{"unassigned", "\xcd\xb8", R"("\u{378}")"},
        QuotedCase{"line_separator", "\xe2\x80\xa8", R"("\u{2028}")"},
        QuotedCase{"paragraph_separator", "\xe2\x80\xa9", R"("\u{2029}")"},
        QuotedCase{"no_break_space",
                   "1\xc2\xa0"
                   "2",
                   R"("1\u{a0}2")"},
        QuotedCase{"ideographic_space", "\xe3\x80\x80", R"("\u{3000}")"},
        QuotedCase{"plain_space_kept", " a b ", "\" a b \""},
        QuotedCase{"printable_non_ascii_kept", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
                   "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
        QuotedCase{"stray_continuation_byte", "a\x80z", R"("a\x{80}z")"},
        QuotedCase{"invalid_lead_byte", "\xff\xfe", R"("\x{ff}\x{fe}")"},
        QuotedCase{"overlong_encoding", "\xc0\xaf", R"("\x{c0}\x{af}")"},
        QuotedCase{"encoded_surrogate", "\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},
        QuotedCase{"truncated_sequence_then_text",
                   "\xe4\xb8"
                   "ok",
                   R"("\x{e4}\x{b8}ok")"},
        QuotedCase{"truncated_at_end", "ok\xf0\x9f\x98", R"("ok\x{f0}\x{9f}\x{98}")"}),
    [](const testing::TestParamInfo<QuotedCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kvu
