/*
 * Checks that text is escaped into JSON strings and that a struct is written as an object from its
 * own jsonFields list. One struct holds a list of the other, so a single toJson call covers
 * strings, integers, booleans and arrays.
 */
#include "platform/codec/json_writer.h"

#include <gtest/gtest.h>

namespace {

struct Item {
    std::string Text;
    bool Flag = false;
    // Pairs each key with a member pointer, so a key may differ from the member's name, as text
    // does from Text.
    static constexpr auto jsonFields = std::make_tuple(platform::jsonField("text", &Item::Text),
                                                       platform::jsonField("flag", &Item::Flag));
};

struct Record {
    std::string State = "失败";
    std::int64_t Count = 0;
    std::vector<Item> Items;
    std::vector<std::string> Names;
    static constexpr auto jsonFields = std::make_tuple(
        platform::jsonField("state", &Record::State), platform::jsonField("count", &Record::Count),
        platform::jsonField("items", &Record::Items), platform::jsonField("names", &Record::Names));
};

TEST(JsonWriterTest, EscapesTexts) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Inputs holding a NUL pass their length, since a plain literal would end there. Broken UTF-8
    // becomes U+FFFD, one for each rejected byte: ED A0 80 gives three.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"成功", "\"成功\""},
        {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x01\x08\x0c\x1f\x7f", 5), "\"\\u0001\\u0008\\u000c\\u001f\x7f\""},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"\xFF", R"("\ufffd")"},
        {"a\xC3", R"("a\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        std::string out;
        platform::appendJsonString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWriterTest, RecordsInDeclarationOrderWithEmptyListsAsArrays) {
    Record r;
    EXPECT_EQ(platform::toJson(r), R"({"state":"失败","count":0,"items":[],"names":[]})");
    // The lowest 64-bit value is built by subtraction, because 9223372036854775808 without its
    // sign does not fit a signed 64-bit literal.
    r.Count = -9223372036854775807 - 1;
    r.Items.push_back({"x", true});
    // An empty initialiser keeps the defaults, which are written out rather than left out.
    r.Items.push_back({});
    r.Names = {"a", "b"};
    EXPECT_EQ(platform::toJson(r),
              R"({"state":"失败","count":-9223372036854775808,"items":[{"text":"x","flag":true},)"
              R"({"text":"","flag":false}],"names":["a","b"]})");
}

}  // namespace
