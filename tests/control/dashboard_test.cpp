// The dashboard settings script and the entry page injection.

#include <gtest/gtest.h>

#include "control/dashboard.hpp"
#include "control/control_fixture.hpp"

namespace {

using namespace zarvex::control;

// Members appear only once they are set: open mode that is off is left out, not written as false.
// The expected strings also fix the member order, which is not the order of assignment here.
TEST(UiConfig, JsonLeavesOutWhatIsAbsent) {
    UiConfig ui;
    EXPECT_EQ(ui_config_json(ui), R"({"version":"0.1.0"})");
    ui.open_mode = true;
    EXPECT_EQ(ui_config_json(ui), R"({"version":"0.1.0","openMode":true})");
    ui.otel_endpoint = "http://127.0.0.1:4318/v1/traces";
    ui.otel_service_name = "ui";
    EXPECT_EQ(ui_config_json(ui),
              R"({"otelEndpoint":"http://127.0.0.1:4318/v1/traces","otelServiceName":"ui","version":"0.1.0","openMode":true})");
}

// The end tag is matched in lower case only. A page with `</HEAD>` has no match, so the script
// goes in front of the whole page.
TEST(UiConfig, InjectionPlacesTheScriptBeforeTheFirstHeadEndTag) {
    UiConfig ui;
    const std::string script = R"(<script>window.__ZARVEX_CONFIG__ = {"version":"0.1.0"};</script>)";
    EXPECT_EQ(inject_into_page("<html><head></head><body></head></body>", ui),
              "<html><head>" + script + "</head><body></head></body>");
    EXPECT_EQ(inject_into_page("<HTML><HEAD></HEAD></HTML>", ui), script + "<HTML><HEAD></HEAD></HTML>");

    ui.otel_service_name = "</script><script>alert(1)</script>";
    const std::string page = inject_into_page("<head></head>", ui);
    EXPECT_EQ(page.find("</script><script>alert"), std::string::npos) << page;
    EXPECT_NE(page.find(R"(\u003c/script>\u003cscript>alert(1)\u003c/script>)"), std::string::npos) << page;
}

TEST(UiConfig, AnEntryPageThatIsNotUtf8CountsAsMissing) {
    zarvex::test::ScratchDir dir;
    // The byte 0xff never occurs in UTF-8. The second write replaces the file.
    dir.write("index.html", "<head></head>\xff");
    EXPECT_FALSE(inject_ui_config(dir.path, UiConfig{}));
    dir.write("index.html", "<head></head>");
    EXPECT_TRUE(inject_ui_config(dir.path, UiConfig{}));
    EXPECT_FALSE(inject_ui_config(dir.path / "absent", UiConfig{}));
}

}  // namespace
