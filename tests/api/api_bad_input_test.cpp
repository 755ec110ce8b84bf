// Replies no device should send: each fails with a clear error or is shown as
// it is; nothing crashes.
#include <gtest/gtest.h>

#include "api/orvo_module.h"
#include "sim_process.h"

using orvo_module::Value;
using orvo_test::SimProcess;
using orvo_test::SimDeviceSpec;

namespace {

// Each case gets its own simulated device whose model path answers that case's body from a file.
// The failing bodies are the unclosed nestings, a number beyond double range, a raw NUL byte,
// bytes that are not UTF-8, an empty body and a cut-off document, while 39 integer digits come
// back whole and 1.5e308 comes back spelled "1.5e+308".
TEST(ApiBadInput, StrangeRepliesToTheModelRead) {
  orvo_test::TempDir files;
  struct Case {
    std::string name;
    std::string body;
    bool decodes;
    // The text get_type must return, read only when decodes is true.
    std::string type;  // when it decodes
  } cases[] = {
      {"deep", std::string(200000, '['), false, ""},
      {"deep-objects", [] {
         // 100000 openers of an object member with nothing after them, the object counterpart of
         // the 200000 brackets above.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s;
       }(),
       false, ""},
      {"big-integer", "123456789012345678901234567890123456789", true, "123456789012345678901234567890123456789"},
      {"big-real", "1.5e308", true, "1.5e+308"},
      {"overflow", "1e999", false, ""},
      {"nul", R"("KM\u00007140")", true, std::string("KM\0" "7140", 7)},
      {"raw-nul", std::string("\"KM\0\"", 5), false, ""},
      {"bad-utf8", "\"KM\xff\xfe\"", false, ""},
      {"lone-surrogate", R"("\udc00")", true, ""},
      {"empty", "", false, ""},
      {"truncated", R"({"model": "KM71)", false, ""},
  };
  // Devices are added in case order, so index i in sim.address(i) and sim.port(i) is cases[i].
  std::vector<SimDeviceSpec> devices;
  for (const Case& c : cases) {
    devices.push_back({"KM7140", {"reply=" + files.write(c.name, c.body) + ":/morvek/hardware/model"}, ""});
  }
  SimProcess sim(devices);
  orvo_module::HttpSession session;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // This name is checked before decodes, so this case's decodes and type fields are never read.
    if (c.name == "lone-surrogate") {
      // Not a valid string; must fail cleanly rather than produce broken text.
      EXPECT_THROW(orvo_module::get_type(sim.address(i), session, sim.port(i)), orvo_module::NotJsonError);
      continue;
    }
    if (c.decodes) {
      EXPECT_EQ(orvo_module::get_type(sim.address(i), session, sim.port(i)), c.type) << c.name;
    } else {
      EXPECT_THROW(orvo_module::get_type(sim.address(i), session, sim.port(i)), orvo_module::NotJsonError) << c.name;
    }
  }
}

TEST(ApiBadInput, FiftyMegabyteReplies) {
#ifdef ORVO_UNDER_TSAN
  // Moving 100 MB through the instrumented build takes minutes and shows no threading;
  // the plain and address-checked runs cover these replies.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  orvo_test::TempDir files;
  // 50u << 20 is 52428800 characters; the two quotes are not part of the decoded type, so its size
  // is exactly that.
  std::string model = "\"" + std::string(50u << 20, 'M') + "\"";
  std::string page = "<html>" + std::string(50u << 20, ' ') + "</html>";
  SimProcess sim({{"KM7140", {"reply=" + files.write("model", model) + ":/morvek/hardware/model"}, ""},
                  {"KM7140", {"reply=" + files.write("page", page) + ":/morvek/hardware"}, ""}});
  orvo_module::HttpSession session;
  auto type = orvo_module::get_type(sim.address(0), session, sim.port(0));
  ASSERT_TRUE(type.has_value());
  EXPECT_EQ(type->size(), 50u << 20);
  try {
    orvo_module::get_hostname(sim.address(1), session, sim.port(1));
    FAIL() << "no failure";
  } catch (const orvo_module::NotJsonError& e) {
    // A bound far below the 50 MB reply, showing that the error text does not carry the reply
    // whole.
    EXPECT_LT(std::string(e.what()).size(), 1000u);  // the message quotes only the start of the reply
  }
}

// A gmid replaced by an object and an id holding a tab must each appear on their own escaped line,
// with the object written using single-quoted keys and strings; the final loop requires every byte
// to be below 0x80, so the NUL, the tab and the emoji appear only as escape sequences.
TEST(ApiBadInput, OddValuesInDisplayTexts) {
  SimProcess sim("KM7140");
  orvo_module::HttpSession session;
  Value weird = Value::parse(R"({"nul": "a\u0000b", "emoji": "\ud83d\ude00", "quote": "it's \"x\"", "n": -0.0})");
  sim.patch_state("/sync/ptp/gmid", weird);
  sim.patch_state("/sync/ptp/id", "tab\there");
  std::string text = orvo_module::get_sync_display_text(sim.address(), session, sim.port());
  EXPECT_NE(text.find(R"("gmid: {'nul': 'a\\x00b', 'emoji': '\ud83d\ude00', 'quote': 'it\\'s \"x\"', 'n': -0.0}")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("id: tab\there")"), std::string::npos) << text;
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
}

}  // namespace
