// Links the user clicks that are meant for a new window: the browser gets them, except the engine's own
// addresses, which carry the launch token into its history. Uses real X input (a click counts as the user's).
#include <gtest/gtest.h>

#include "window_fixture.hpp"
#include "x11_input.hpp"

using namespace kelvo::shell::testing;

TEST_F(ShellWindow, ClickedLinksToTheEngineNeverReachTheBrowser) {
    const std::string port = ":" + std::to_string(free_port());
    const std::string engine = "http://127.0.0.1" + port;
    open(engine, "t0ken");
    // One link under the pointer, as a panel's picture was, opening a new window.
    js("const a = document.createElement('a'); a.id = 'out'; a.target = '_blank'; a.rel = 'noreferrer';"
       "a.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:200px;z-index:9;background:#888';"
       "document.body.append(a); window.clicks = 0; a.addEventListener('click', () => { window.clicks += 1; });");
    const std::string links[] = {engine + "/api/static/p/c/panels/a.png?token=t0ken",
                                 "http://localhost" + port + "/api/static/p/c/panels/a.png?token=t0ken",
                                 "http://[::1]" + port + "/api/thumbs/p/c/a.png?token=t0ken",
                                 "https://example.com/after"};
    int clicks = 0;
    for (const std::string& link : links) {
        js("document.getElementById('out').href = '" + link + "';");
        ASSERT_TRUE(click_into(window_->window(), 55 + 30 * clicks, 55));
        ++clicks;
        ASSERT_EQ(js("return await new Promise((ok) => { const look = () => window.clicks === " +
                     std::to_string(clicks) + " ? ok(true) : setTimeout(look, 5); look(); });"),
                  "true");
    }
    // A bridge round trip orders after the new-window requests, which the window has decided by then.
    EXPECT_EQ(js("return await window.__KELVO_SHELL__.invoke('open_url', { url: '" + engine +
                 "/api/' }).catch((e) => e);"),
              "\"The studio's own files open only inside the studio.\"");
    EXPECT_EQ(desktop_.opened, std::vector<std::string>{"https://example.com/after"});
}
