/*
 * Pins the wordings shown in both languages and the function that puts values into them. Fields
 * are reached through member pointers, so one loop body serves both tables: general rules run over
 * ALL_FIELDS, exact wordings over a chosen few. The fill tests then cover real wordings and the
 * edge cases of plain replacement.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "desktop/app/app.hpp"
#include "desktop/texts/texts.hpp"
#include "tests/texts/all_fields.hpp"

namespace skyloom {
namespace {

TEST(Texts, EveryEntryIsPresentInBothLanguagesWithTheSamePlaceholders) {
    for (Field f : ALL_FIELDS) {
        const std::string_view en = texts(Lang::En).*f;
        const std::string_view zh = texts(Lang::Zh).*f;
        EXPECT_FALSE(en.empty());
        EXPECT_FALSE(zh.empty());
        // Only the tokens listed here are compared, so a wording that brings a new placeholder
        // needs it added to this list.
        for (std::string_view token :
             {"{v}", "{pct}", "{old}", "{new}", "{path}", "{e}", "{reason}", "{n}", "{s}"}) {
            // Compares whether the token is absent, not where it stands: a translation may move
            // {old} behind {new}, and a token missing from both languages passes, but one found in
            // a single language fails.
            EXPECT_EQ(en.find(token) == en.npos, zh.find(token) == zh.npos) << en << " / " << zh;
        }
    }
}

TEST(Texts, ExactWordingsWithTheirSpecialCharacters) {
    struct Case {
        Lang lang;
        Field field;
        std::string_view expected;
    };
    // Expected texts are compared byte for byte as UTF-8. A \x escape takes in every hex digit
    // after it, so a letter from a to f straight after one would need the literal split in two.
    const Case cases[] = {
        {Lang::En, &Texts::title, "Skyloom"},
        {Lang::Zh, &Texts::title, "Skyloom \xE5\xB2\x9A\xE9\x9B\x80"},  // 岚雀
        {Lang::Zh, &Texts::app_name, "Skyloom"},
        {Lang::En, &Texts::checking, "\xE2\x9F\xB3 Checking for updates..."},  // U+27F3
        {Lang::Zh, &Texts::checking, "⟳ 正在检查更新..."},
        {Lang::En, &Texts::connecting, "Connecting\xE2\x80\xA6"},  // one U+2026
        {Lang::Zh, &Texts::connecting, "连接中…"},
        {Lang::En, &Texts::stop, "\xE2\x96\xA0 Stop"},    // U+25A0
        {Lang::En, &Texts::start, "\xE2\x96\xB6 Start"},  // U+25B6
        {Lang::Zh, &Texts::start, "▶ 启动"},
        {Lang::En, &Texts::download_install, "\xE2\xAC\x87 Download & Install"},  // U+2B07
        {Lang::Zh, &Texts::pair_instructions,
         "点击下方打开配对页面\xEF\xBC\x8C然后批准此设备\xE3\x80\x82"},  // U+FF0C, U+3002
        {Lang::En, &Texts::restart_notice,
         "Update installed \xE2\x80\x94 running v{old}, restart to apply v{new}."},  // U+2014
        {Lang::Zh, &Texts::err_launch_failed, "启动失败\xEF\xBC\x9A{e}"},  // U+FF1A, no blank
        {Lang::Zh, &Texts::err_exe_not_found, "未找到程序文件：{path}"},
        {Lang::En, &Texts::err_pair_failed, "Failed to start pairing: {e}"},
        {Lang::Zh, &Texts::welcome, "欢迎使用 Skyloom"},
        {Lang::En, &Texts::continue_offline, "Continue"},
        {Lang::Zh, &Texts::continue_offline, "继续"},
        {Lang::En, &Texts::language, "Language"},
        {Lang::Zh, &Texts::language, "语言"},
    };
    for (const Case& c : cases) EXPECT_EQ(texts(c.lang).*c.field, c.expected);
}

TEST(Texts, OnlyConnectingUsesTheEllipsisCharacter) {
    for (Lang lang : {Lang::En, Lang::Zh}) {
        for (Field f : ALL_FIELDS) {
            const bool has_ellipsis = (texts(lang).*f).find("\u2026") != std::string_view::npos;
            // Checks both directions: connecting must hold the single character, and any other
            // field that trails off must spell it as three dots, as checking does.
            EXPECT_EQ(has_ellipsis, f == &Texts::connecting) << texts(lang).*f;
        }
    }
}

TEST(Texts, DisplayNamesAreTheLanguagesOwn) {
    EXPECT_EQ(display_name(Lang::En), "English");
    EXPECT_EQ(display_name(Lang::Zh), "中文");
    EXPECT_EQ(APP_VERSION, "1.0.99");
}

TEST(Fill, FilledTextsReadAsTheUserSeesThem) {
    const auto notice = [](Lang lang) {
        // The inner call turns v{old} into v1.2.0 and leaves v{new} for the outer one. Neither
        // value contains a token, so the order does not affect the result.
        return fill(fill(texts(lang).restart_notice, "{old}", "1.2.0"), "{new}", "1.3.0");
    };
    EXPECT_EQ(notice(Lang::En), "Update installed — running v1.2.0, restart to apply v1.3.0.");
    EXPECT_EQ(notice(Lang::Zh), "新版本已安装 — 当前运行 v1.2.0，重启以应用 v1.3.0。");
    EXPECT_EQ(fill(texts(Lang::Zh).err_agent_not_found, "{path}", "C:\\A\\orvo-cli.exe"),
              "未找到 orvo-cli：C:\\A\\orvo-cli.exe");
    EXPECT_EQ(fill(texts(Lang::En).downloading, "{pct}", "7"), "Downloading orvo-cli... 7%");
    EXPECT_EQ(fill(texts(Lang::Zh).downloading, "{pct}", "7"), "正在下载 orvo-cli... 7%");
}

TEST(Fill, IsPlainReplacementOfEveryOccurrence) {
    struct Case {
        std::string_view text, token, value, expected;
    };
    // The rows guard the scan itself: a value that contains its own token must be stepped over, or
    // replacing would never end, and an empty token, which matches at every position, must leave
    // the text unchanged.
    const Case cases[] = {
        {"{v} and {v}", "{v}", "1.0", "1.0 and 1.0"},
        {"{v}{v}", "{v}", "", ""},
        {"no token", "{v}", "1.0", "no token"},
        {"v{v}", "{v}", "{v}{v}", "v{v}{v}"},              // the value is not filled again
        {"{old} {new}", "{new}", "{old}", "{old} {old}"},  // other tokens stay as they are
        {"{ v} {V}", "{v}", "x", "{ v} {V}"},
        {"text", "", "x", "text"},
    };
    for (const Case& c : cases) EXPECT_EQ(fill(c.text, c.token, c.value), c.expected) << c.text;
}

}  // namespace
}  // namespace skyloom
