/*
 * Runs the fatal-error path in child processes and judges each by its exit status and by what it
 * wrote to stderr. A process-wide registry holds the current handler; a session or an explicit
 * install call creates it, and setFatalHandler fails while it is absent, so installing has to come
 * first. Assert::fail, reportFatal and assertEqualLocal pass a message to the handler in place,
 * and the process ends with status 1 even if that handler returns.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "api/SVApiImpl.h"
#include "common/Assert.h"

namespace {

// Each death test runs in a freshly started copy of this program, so the
// process-wide registry starts out absent there.
class FatalPath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The brackets and bars mark where each argument begins and ends, so the patterns below can match
// file, line and message separately. It returns normally, which leaves ending the process to the
// caller.
void printingHandler(const char* file, int line, const char* message) {
    std::fprintf(stderr, "handler<%s|%d|%s>\n", file, line, message);
}

TEST_F(FatalPath, EndsWithStatusOneWithoutRegistryAndCallsNothing) {
    // The pattern accepts only an empty stderr, so a handler that ran or a message that was
    // printed would fail the test.
    EXPECT_EXIT(
        {
            // No session was ever built: there is no registry, so no handler.
            EXPECT_FALSE(common::setFatalHandler(printingHandler, 0));
            common::Assert::fail("", 0, "boom");
        },
        ::testing::ExitedWithCode(1), "^$");
}

TEST_F(FatalPath, HandlerReceivesTheCallersMessageAndTheProcessStillEnds) {
    // Unlike fail, reportFatal hands the message on as it stands, so the pattern leaves no room
    // for extra text around it.
    EXPECT_EXIT(
        {
            ASSERT_TRUE(common::installDefaultFatalHandler());
            ASSERT_TRUE(common::setFatalHandler(printingHandler, 0));
            common::Assert::reportFatal("file.cpp", 42, "plain message");
        },
        ::testing::ExitedWithCode(1), "handler<file.cpp\\|42\\|plain message>");
}

TEST_F(FatalPath, FailFramesTheMessageAndAssertEqualLocalNeverCompares) {
    // The pattern wants at least one character on each side of the caller's text, which is the
    // frame that fail adds.
    EXPECT_EXIT(
        {
            common::installDefaultFatalHandler();
            common::setFatalHandler(printingHandler, 0);
            common::Assert::fail("", 0, "inner");
        },
        ::testing::ExitedWithCode(1), "handler<\\|0\\|.+inner.+>");
    // Both operands are 5 and the process still ends: the function reports without comparing. The
    // message has to name both expressions before it shows both values.
    EXPECT_EXIT(
        {
            common::installDefaultFatalHandler();
            common::setFatalHandler(printingHandler, 0);
            const int five = 5;
            common::Assert::assertEqualLocal<int>(five, five, "", 0, "lhs", "rhs");
        },
        ::testing::ExitedWithCode(1), "handler<\\|0\\|.*lhs.*rhs.*5.*5.*>");
    // Operands of type char must appear as the characters x and y, not as their numeric codes.
    EXPECT_EXIT(
        {
            common::installDefaultFatalHandler();
            common::setFatalHandler(printingHandler, 0);
            const char a = 'x';
            const char b = 'y';
            common::Assert::assertEqualLocal<char>(a, b, "", 0, "a", "b");
        },
        ::testing::ExitedWithCode(1), "handler<.*x.*y.*>");
}

TEST_F(FatalPath, ModeOneClearsTheHandlerWhenTaken) {
    EXPECT_EXIT(
        {
            common::installDefaultFatalHandler();
            common::setFatalHandler(
                [](const char*, int, const char*) {
                    // Looks into the registry while the handler is running. With mode 1 the entry
                    // must already be empty by then, not only after the handler returns.
                    auto registry = common::fatalHandlerRegistry({});
                    std::fprintf(stderr, "cleared=%d\n", registry->handler ? 0 : 1);
                },
                1);
            common::Assert::fail("", 0, "x");
        },
        ::testing::ExitedWithCode(1), "cleared=1");
}

TEST_F(FatalPath, FirstRegistryWins) {
    // Created outside the death test statement, but the child process runs the test body from its
    // start and so builds its own pair.
    auto first = std::make_shared<common::FatalHandlerRegistry>();
    auto second = std::make_shared<common::FatalHandlerRegistry>();
    EXPECT_EXIT(
        {
            const bool a = common::installFatalHandlerRegistry(first);
            const bool b = common::installFatalHandlerRegistry(second);
            std::fprintf(stderr, "first=%d second=%d\n", a, b);
            std::exit(a && !b && common::fatalHandlerRegistry({}) == first ? 1 : 2);
        },
        ::testing::ExitedWithCode(1), "first=1 second=0");
}

TEST_F(FatalPath, SessionInstallsTheDefaultHandlerAndItsDestructionClearsIt) {
    EXPECT_EXIT(
        {
            {
                svapi::SVApi::Impl session("");
                auto registry = common::fatalHandlerRegistry({});
                std::fprintf(stderr, "during=%d\n", registry && registry->handler ? 1 : 0);
            }
            auto registry = common::fatalHandlerRegistry({});
            std::fprintf(stderr, "after=%d\n", registry && !registry->handler ? 1 : 0);
            // The default handler would end the process silently; with the
            // handler cleared the process still ends with status 1.
            common::Assert::fail("", 0, "after the session");
        },
        ::testing::ExitedWithCode(1), "during=1\nafter=1");
}

TEST_F(FatalPath, DefaultHandlerEndsTheProcess) {
    EXPECT_EXIT(
        {
            svapi::SVApi::Impl session("");
            common::Assert::fail("", 0, "while a session exists");
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
