// Closing the shell's window hands the close to the page, so unsaved edits get their question. Uses real X
// input, so it runs alone on the display (no other window may lie over this one).
#include <gtest/gtest.h>

#include "window_fixture.hpp"
#include "x11_input.hpp"

using namespace kelvo::shell::testing;

TEST_F(ShellWindow, ClosingAsksThePageFirst) {
    open("http://127.0.0.1:9");
    // The page guards its edits only once the user has done something, as the script step does.
    js("document.addEventListener('click', () => {"
       "  window.addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });"
       "  window.armed = true;"
       "}, {once: true});");
    ASSERT_TRUE(click_into(window_->window()));
    ASSERT_EQ(js("return await new Promise((ok) => { const look = () => window.armed ? ok(true) : setTimeout(look, 5); look(); });"),
              "true");
    {
        DialogAnswerer user(GTK_RESPONSE_CANCEL);
        request_close(window_->window());
        ASSERT_TRUE(spin_until([&] { return !user.texts.empty(); }));
        EXPECT_EQ(user.texts, std::vector<std::string>{"Leave and discard unsaved changes?"});
    }
    // Told to stay: the page answers and the window is still there.
    EXPECT_EQ(js("return window.armed;"), "true");
    ASSERT_NE(window_->window(), nullptr);
    {
        DialogAnswerer user(GTK_RESPONSE_OK);
        request_close(window_->window());
        ASSERT_TRUE(spin_until([&] { return window_->window() == nullptr; }));
        EXPECT_EQ(user.texts.size(), 1u);
    }
}

TEST_F(ShellWindow, ClosesAtOnceWhenNothingIsUnsaved) {
    open("http://127.0.0.1:9");
    DialogAnswerer user(GTK_RESPONSE_CANCEL);
    request_close(window_->window());
    ASSERT_TRUE(spin_until([&] { return window_->window() == nullptr; }));
    EXPECT_TRUE(user.texts.empty());
}

