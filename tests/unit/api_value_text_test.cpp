// Value text, element form, JSON text and the two body forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "api/errors.h"
#include "api/value_text.h"

using orvo_module::Value;
using namespace std::string_literals;

namespace {

// Decodes JSON text into a Value.
Value j(const char* text) { return orvo_module::decode_json(text); }

// Gives the shortest digits that read back to the same double, with ".0" added to whole numbers.
// Exponent form starts at 1e16 and below 1e-4, with at least two exponent digits: 1e15 is
// "1000000000000000.0", 1e16 is "1e+16", 0.0001 stays fixed and 1e-05 does not.
TEST(ApiValueText, RealsUseShortestFormWithFractionAndExponentRules) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {48000.0, "48000.0"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {0.0001, "0.0001"},
      {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},
      {1e22, "1e+22"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvo_module::format_real(c.value), c.text) << c.text;
    EXPECT_EQ(orvo_module::value_text(Value(c.value)), c.text) << c.text;
  }
}

// Integers keep every digit, even past 64 bits. true, false and null read True, False and None. A
// top-level string is bare while strings inside containers are quoted. Key order follows the text,
// and a repeated key keeps its last value.
TEST(ApiValueText, ScalarsAndContainersOfDecodedReplies) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"48000", "48000"},
      {"48000.0", "48000.0"},
      {"-17", "-17"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"true", "True"},
      {"false", "False"},
      {"null", "None"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"\"plain text\"", "plain text"},
      {"[\"L16\", \"L24\"]", "['L16', 'L24']"},
      {"{\"a\": 1, \"b\": null}", "{'a': 1, 'b': None}"},
      {"[[], [], [1, 2.5, true]]", "[[], [], [1, 2.5, True]]"},
      {"{\"z\": {\"y\": [null, false]}, \"a\": \"x\"}", "{'z': {'y': [None, False]}, 'a': 'x'}"},
      {"[-1, -1, -1, -1, -1, -1, -1, -1]", "[-1, -1, -1, -1, -1, -1, -1, -1]"},
      {"{\"k\": 1, \"k\": 2}", "{'k': 2}"},
  };
  for (const Case& c : cases) EXPECT_EQ(orvo_module::value_text(j(c.json)), c.text) << c.json;
}

TEST(ApiValueText, ElementFormQuotesAndEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"it's", "\"it's\""},
      {"say \"hi\" it's", "'say \"hi\" it\\'s'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\\b", "'a\\\\b'"},
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
      {"nul\0end"s, "'nul\\x00end'"},
      {"del\x7f", "'del\\x7f'"},
      {"nbsp\u00a0", "'nbsp\\xa0'"},
      {"caf\u00e9 \u03bc", "'caf\u00e9 \u03bc'"},
      {"sep\u2028", "'sep\\u2028'"},
      {"emoji\U0001F600", "'emoji\U0001F600'"},
      {"private\ue000", "'private\\ue000'"},
      {"plane16\U00100000", "'plane16\\U00100000'"},
      {"bad\xff", "'bad\\xff'"},
      {"", "''"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvo_module::quoted_string(c.in), c.out) << c.in;
    EXPECT_EQ(orvo_module::value_text(Value::array({c.in})), "[" + c.out + "]") << c.in;
  }
  // Object keys take the element form too.
  Value obj = Value::object();
  obj["it's"] = "v";
  EXPECT_EQ(orvo_module::value_text(obj), "{\"it's\": 'v'}");
  // A string alone is its own text, whatever it holds.
  EXPECT_EQ(orvo_module::value_text(Value("a\nb\0c"s)), "a\nb\0c"s);
}

TEST(ApiJsonText, IndentedFormAsDisplayed) {
  Value v = j(R"({"a": [1, {"k": []}], "b": {}, "c": "\u00e9\ud83d\ude00\u007f\"\\/", "d": 0.5, "e": null})");
  EXPECT_EQ(orvo_module::json_text(v, 3),
            "{\n"
            "   \"a\": [\n"
            "      1,\n"
            "      {\n"
            "         \"k\": []\n"
            "      }\n"
            "   ],\n"
            "   \"b\": {},\n"
            "   \"c\": \"\\u00e9\\ud83d\\ude00\\u007f\\\"\\\\/\",\n"
            "   \"d\": 0.5,\n"
            "   \"e\": null\n"
            "}");
  EXPECT_EQ(orvo_module::json_text(j("[1, 2]"), 2), "[\n  1,\n  2\n]");
  // An indent of 0 or below keeps the line breaks but indents nothing.
  EXPECT_EQ(orvo_module::json_text(j("[1]"), 0), "[\n1\n]");
  EXPECT_EQ(orvo_module::json_text(j("[]"), 3), "[]");
  EXPECT_EQ(orvo_module::json_text(j("{}"), 3), "{}");
  EXPECT_EQ(orvo_module::json_text(j("\"x\""), 3), "\"x\"");
  EXPECT_EQ(orvo_module::json_text(j("[1e-05, 1e16, 48000.0, 123456789012345678901234567890]"), -1),
            "[\n1e-05,\n1e+16,\n48000.0,\n123456789012345678901234567890\n]");
}

// One line with ", " and ": " separators, keys in insertion order and non-ASCII escaped.
TEST(ApiJsonBody, CompactAsciiWithSpacedSeparatorsInInsertionOrder) {
  Value record = Value::object();
  record["nics"] = {5, 6};
  record["locked"] = false;
  record["username"] = "Desk \"1\" \u00e9\t";
  record["channels"] = nullptr;
  record["ptime"] = 125;
  record["gain"] = 0.5;
  record["empty"] = Value::object();
  EXPECT_EQ(orvo_module::json_body(record),
            R"({"nics": [5, 6], "locked": false, "username": "Desk \"1\" \u00e9\t", "channels": null, )"
            R"("ptime": 125, "gain": 0.5, "empty": {}})");
  EXPECT_EQ(orvo_module::json_body(Value("Desk 1")), "\"Desk 1\"");
  EXPECT_EQ(orvo_module::json_body(Value("192.168.1.20")).size(), 14u);
  EXPECT_EQ(orvo_module::json_body(Value::array({"239.1.1.5", "239.1.1.5"})), R"(["239.1.1.5", "239.1.1.5"])");
  EXPECT_EQ(orvo_module::json_body(Value("\x01\x7f")), R"("\u0001\u007f")");
  EXPECT_EQ(orvo_module::json_body(Value(std::numeric_limits<double>::infinity())), "Infinity");
  // Invalid UTF-8 throws ArgumentError, both here and in json_text for a lone 0xC3.
  EXPECT_THROW(orvo_module::json_body(Value(std::string("bad\xff"))), orvo_module::ArgumentError);
  EXPECT_THROW(orvo_module::json_text(Value(std::string("\xc3")), 2), orvo_module::ArgumentError);
}

// Strings go out as they are. Booleans are lower-case "true" and "false", unlike value_text's
// "True".
TEST(ApiBareTextBody, ValuesOwnTextUnquoted) {
  EXPECT_EQ(orvo_module::bare_text_body("125"), "125");
  EXPECT_EQ(orvo_module::bare_text_body(std::string_view("-3")), "-3");
  EXPECT_EQ(orvo_module::bare_text_body(true), "true");
  EXPECT_EQ(orvo_module::bare_text_body(false), "false");
  EXPECT_EQ(orvo_module::bare_text_body(Value(true)), "true");
  EXPECT_EQ(orvo_module::bare_text_body(Value(0)), "0");
  EXPECT_EQ(orvo_module::bare_text_body(Value(180)), "180");
  EXPECT_EQ(orvo_module::bare_text_body(Value("710")), "710");
}

TEST(ApiValueText, TruthOfDecodedValues) {
  // Falsy values are false, null, zero of either kind including -0.0, the empty string and empty
  // containers.
  for (const char* f : {"false", "null", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(orvo_module::is_truthy(j(f))) << f;
  }
  // Truthy includes the string "0", [0], an object whose only value is null, and a 30-digit
  // integer.
  for (const char* t : {"true", "1", "-1", "0.5", "\"0\"", "[0]", "{\"a\": null}", "123456789012345678901234567890"}) {
    EXPECT_TRUE(orvo_module::is_truthy(j(t))) << t;
  }
}

TEST(ApiDecodeJson, RejectsWhatIsNotOneJsonValue) {
  // 100000 unclosed '[' must fail without trouble. nested_ok is exactly max_json_depth levels deep
  // and too_deep is one more.
  std::string deep(100000, '[');
  std::string nested_ok = std::string(orvo_module::max_json_depth, '[') + std::string(orvo_module::max_json_depth, ']');
  std::string too_deep = "[" + nested_ok + "]";
  for (const std::string& bad : {"<html><body>502 Bad Gateway</body></html>"s, ""s, "{\"a\": 1"s, "[1, 2] x"s,
                                 "\"bad \xff utf8\""s, "\"raw \0 nul\""s, "\"\\ud800\""s, "NaN"s, "1e400"s, deep, too_deep}) {
    // Each bad input must throw NotJsonError carrying the status passed in (502) and a message
    // that mentions JSON. That covers HTML, empty text, unclosed or trailing text, invalid UTF-8,
    // a raw NUL, a lone surrogate, NaN and an overflowing 1e400.
    try {
      orvo_module::decode_json(bad, 502);
      ADD_FAILURE() << "accepted: " << bad.substr(0, 40);
    } catch (const orvo_module::NotJsonError& e) {
      EXPECT_EQ(e.status(), 502);
      EXPECT_NE(std::string(e.what()).find("JSON"), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(orvo_module::decode_json(nested_ok));
  // Escaped NULs are ordinary characters of a string.
  EXPECT_EQ(orvo_module::decode_json(R"("a\u0000b")").get<std::string>(), "a\0b"s);
}

}  // namespace
