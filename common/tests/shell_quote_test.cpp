// SPDX-License-Identifier: GPL-2.0-or-later
// Words quoted as the shell reads them back, checked by bash itself where
// it is installed; control characters and malformed UTF-8 never printed raw.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/shell_quote.h"

namespace {

// Checks the quoting in two ways: against tables of exact expected text, and by having bash parse
// a quoted line and print its words back. The tables pin which form is chosen (bare, single quotes
// or $'...'), which the round trip cannot see; the round trip shows that bash undoes the quoting.
// No word holds a NUL byte, since NUL ends each word in bash's output.
struct Quoted {
    const char* word;
    const char* shown;
};

TEST(ShellWord, QuotesOnlyWhatTheShellNeedsAndEscapesControlCharacters)
{
    // A literal split as "\x01" "1" stops the C++ hex escape from taking the next digit too. Its
    // expected \x011 is byte 1 followed by the character 1, as bash reads at most two hex digits
    // there.
    const Quoted cases[] = {
        {"true", "true"},
        {"/usr/bin/make", "/usr/bin/make"},
        {"-j8", "-j8"},
        {"a=b,c:d@e%f+g", "a=b,c:d@e%f+g"},
        {"", "''"},
        {"exit 7", "'exit 7'"},
        {"it's", "'it'\\''s'"},
        {"$HOME", "'$HOME'"},
        {"*", "'*'"},
        {"~", "'~'"},
        {"a\\b", "'a\\b'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"}, // UTF-8 is printable as it is
        {"\x1b]0;pwned\a", "$'\\e]0;pwned\\a'"},
        {"line\nbreak", "$'line\\nbreak'"},
        {"tab\there 'q' \\", "$'tab\\there \\'q\\' \\\\'"},
        {"\x01" "1", "$'\\x011'"},
        {"del\x7f", "$'del\\x7f'"},
        {"\xff", "$'\\xff'"},                     // not UTF-8
        {"\xc2\x9b" "31m", "$'\\xc2\\x9b31m'"},   // a C1 control (CSI) in UTF-8
        {"\xe2\x82", "$'\\xe2\\x82'"},            // a sequence cut short
        {"\xed\xa0\x80", "$'\\xed\\xa0\\x80'"},   // a UTF-16 surrogate
    };
    for (const Quoted& c : cases)
        EXPECT_EQ(common::shell_word(c.word), c.shown) << c.word;
    EXPECT_EQ(common::shell_line({"sh", "-c", "exit 7"}), "sh -c 'exit 7'");
    EXPECT_EQ(common::shell_line({}), "");
}

TEST(Visible, EscapesControlCharactersAndLeavesTheRestAsItIs)
{
    EXPECT_EQ(common::visible("package-0"), "package-0");
    EXPECT_EQ(common::visible("it's a \\ \"zone\""), "it's a \\ \"zone\"");
    EXPECT_EQ(common::visible("\x1b[2Jzone\r\n"), "\\e[2Jzone\\r\\n");
    // The first \xc3 pairs with \xa9 and stays; the last has no continuation byte, so it alone is
    // escaped.
    EXPECT_EQ(common::visible("caf\xc3\xa9\xc3"), "caf\xc3\xa9\\xc3");
}

TEST(ShellWord, BashReadsEveryQuotedWordBackUnchanged)
{
    if (::access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "no /bin/bash";
    const std::vector<std::string> words{"plain", "", "exit 7", "it's", "a\\b", "\x1b]0;x\a", "l\nb", "t\t'\\",
                                         "\x01" "1", "\x7f", "\xff\xfe", "\xc2\x9b", "$(id)", "`id`", "!x"};
    // printf '%s\0' WORD... prints each word the shell parsed, NUL-ended.
    const std::string script = "printf '%s\\0' " + common::shell_line(words);
    std::array<int, 2> out{};
    ASSERT_EQ(::pipe(out.data()), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string got;
    std::array<char, 256> buffer{};
    ssize_t n = 0;
    // Read to the end before waitpid, or bash could block on a full pipe and never exit. The end
    // comes only once the parent's own write end is closed as well.
    while ((n = ::read(out[0], buffer.data(), buffer.size())) > 0)
        got.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A failed exec ends the child with 127 and stops the test here, before the comparison.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
    std::string expected;
    // The empty word adds a lone NUL, so a word the shell dropped or split would show up as a
    // difference.
    for (const auto& word : words)
        expected += word + '\0';
    EXPECT_EQ(got, expected);
}

} // namespace
