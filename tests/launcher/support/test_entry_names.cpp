/*
 * Checks, without touching the disk, the rules that decide where a package entry may go and with
 * which mode. is_portable_name judges a single name, entry_parts splits a whole path and refuses
 * it if one part is unfit, link_stays_inside judges a link's target from the depth of the link,
 * and package_entry_mode turns a requested mode into the one used on disk. The tests are tables of
 * input and expected answer, with near misses beside the refused forms.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/support/entry_names.hpp"

namespace {

using Parts = std::optional<std::vector<std::string>>;

TEST(PortableName, RefusesWhatWindowsReadsAsADriveAStreamOrADevice) {
    // A device name counts in either case and with whatever follows its first dot: aux.tar.gz is
    // refused for its base "aux". COM and LPT need exactly one digit behind them, where
    // superscript one to three count as digits, so COM0 is refused but LPT, COM10 and COM1 with a
    // superscript one are fine. The name with a zero byte is given its length, as it would
    // otherwise end after the "a".
    const std::pair<std::string, bool> cases[] = {
        {"orvo-cli", true},
        {"orvo-cli.exe", true},
        {".hidden", true},
        {"a b", true},
        {"版本", true},
        {"CONSOLE", true},
        {"COM10", true},
        {"LPT", true},
        {"COM1\xc2\xb9", true},
        {"COM\xc2\xb4", true},  // an acute accent, not a superscript digit
        {"COM\xc2\xb9x", true},
        {"\xe2\x80\x8b", true},  // a zero-width space is no control character
        {"xCON", true},
        {"con_", true},
        {"com1 .txt", true},  // Windows reads the base "com1 " as a name, not the device
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"Q:evil.exe", false},
        {"file:stream", false},
        {"C:", false},
        {"name.", false},
        {"name ", false},
        {"...", false},
        {" ", false},
        {"CON", false},
        {"con", false},
        {"Nul.txt", false},
        {"aux.tar.gz", false},
        {"PRN", false},
        {"com1", false},
        {"COM9.log", false},
        {"lpt5", false},
        {"LPT9.x", false},
        {"COM0", false},
        {"lpt0.txt", false},
        {"COM\xc2\xb9", false},  // COM with superscript one
        {"com\xc2\xb2.log", false},
        {"LPT\xc2\xb3", false},
        {"a<b", false},
        {"a>b", false},
        {"say\"hi\"", false},
        {"a|b", false},
        {"what?", false},
        {"*.exe", false},
        {std::string("a\0b", 3), false},
        {"tab\there", false},
        {"line\n", false},
        {"del\x7f", false},
        {"c1\xc2\x85", false},  // NEXT LINE, a C1 control
    };
    for (const auto& [name, portable] : cases)
        EXPECT_EQ(orvo::is_portable_name(name), portable) << '"' << name << '"';
}

TEST(EntryParts, KeepsNamesBelowTheDestinationOnly) {
    using V = std::vector<std::string>;
    // Empty parts and "." are dropped, so "bin//x/./y/" gives bin, x and y, but a name with
    // nothing left is refused. A leading slash is refused rather than stripped. ".." is refused
    // wherever it stands, even in "a/../b", which would stay inside by counting. One unfit part
    // refuses the whole name.
    const std::pair<std::string, Parts> cases[] = {
        {"orvo-cli", V{"orvo-cli"}},
        {"./orvo-cli", V{"orvo-cli"}},
        {"bin//x/./y/", V{"bin", "x", "y"}},
        {"a/b/c", V{"a", "b", "c"}},
        {"", std::nullopt},
        {".", std::nullopt},
        {"./", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"../x", std::nullopt},
        {"a/../b", std::nullopt},
        {"a/..", std::nullopt},
        {"..\\x", std::nullopt},
        {"C:x", std::nullopt},
        {"bin/Q:evil.exe", std::nullopt},
        {"bin/file:stream", std::nullopt},
        {"dir./x", std::nullopt},
        {"bin/x ", std::nullopt},
        {"lib/CON/x", std::nullopt},
        {"bin/nul.exe", std::nullopt},
        {"bin/COM0", std::nullopt},
        {"lib/LPT\xc2\xb9.dll", std::nullopt},
        {"bin/a?b", std::nullopt},
        {"bin/x\ry", std::nullopt},
        {"//server/share", std::nullopt},
    };
    for (const auto& [name, parts] : cases) EXPECT_EQ(orvo::entry_parts(name), parts) << name;
}

TEST(LinkStaysInside, ClimbsNoHigherThanItsDepthAndThenOnlyDescends) {
    // The depth is the number of folders between the destination and the link: a link lib/l has
    // depth 1, so "../orvo-cli" just reaches the top.
    struct Case {
        std::size_t depth;
        std::string target;
        bool inside;
    };
    // Leading ".." parts may use up the depth, but none may follow a name: "here/.." is refused
    // even at depth 3. If "here" were itself a link, ".." would start from wherever it leads, and
    // counting parts could not tell where that is. After the climb, each name has to pass the same
    // rules as an entry's name.
    const Case cases[] = {
        {0, "orvo-cli", true},
        {0, ".", true},
        {0, "./lib/x", true},
        {1, "../orvo-cli", true},
        {1, "..", true},
        {2, "../../a/b", true},
        {0, "..", false},
        {0, "../x", false},
        {1, "../../x", false},
        {3, "a/../..", false},
        {3, "here/..", false},
        {0, "", false},
        {0, "/usr/bin/id", false},
        {2, "..\\..\\x", false},
        {0, "C:/Windows", false},
        {0, "C:x", false},
        {0, "sub/Q:evil.exe", false},
        {0, "x:stream", false},
        {1, "../NUL", false},
        {0, "COM\xc2\xb3", false},
        {0, "lib/a*b", false},
        {0, "lib./x", false},
        {0, "x ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvo::link_stays_inside(c.depth, c.target), c.inside)
            << c.depth << " " << c.target;

    // The exact boundary on a long path: forty steps up are allowed from depth 40 and refused from
    // 39, one level too far.
    std::string forty_up;
    for (int i = 0; i < 40; ++i) forty_up += "../";
    EXPECT_TRUE(orvo::link_stays_inside(40, forty_up + "usr/bin/id"));
    EXPECT_FALSE(orvo::link_stays_inside(39, forty_up + "usr/bin/id"));
}

// Nothing a package asks for makes an entry writable by others or run as someone else, and the
// owner can always replace and remove what it unpacked.
TEST(PackageEntryMode, KeepsExecuteBitsAndGivesTheOwnerControl) {
    // The rows agree with keeping the bits in 0755 and then adding 0600 for a file or 0700 for a
    // folder. So 0111 for a file becomes 0711, 0775 for a folder loses the group's write bit and
    // becomes 0755, and 04755 loses its set-id bit.
    const struct {
        unsigned requested;
        bool folder;
        unsigned on_disk;
    } cases[] = {
        {0644, false, 0644}, {0755, false, 0755}, {04755, false, 0755}, {0777, false, 0755},
        {0000, false, 0600}, {0111, false, 0711}, {0500, true, 0700},   {07777, true, 0755},
        {0000, true, 0700},  {0775, true, 0755},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvo::package_entry_mode(c.requested, c.folder), c.on_disk)
            << std::oct << c.requested << (c.folder ? " folder" : " file");
}

}  // namespace
