// The checks of a new stream's values that create-sender, create-receiver, route and the
// window share: each value against its rule and the device's stated limits and ports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/value_checks.h"
#include "presets.h"

namespace vc = value_checks;
using vc::Json;

namespace {

// A Plexo I/O: 32 inputs, 28 outputs, 16 channels a stream, link offsets 250 to 20000.
vc::DeviceFacts plexo_facts() {
  const Json tree = morvek_sim::make_preset("KM7140", "127.0.0.9").state["morvek"];
  // facts_from_records gets the hardware record of the KM7140 preset's morvek subtree and also a
  // pointer to that whole subtree.
  return vc::facts_from_records(tree["hardware"], &tree);
}

// Wraps each port as a one-port channel, so channels({27, 28}) is {{27}, {28}}, the per-channel
// shape a NewStream holds.
std::vector<std::vector<long long>> channels(std::vector<long long> ports) {
  std::vector<std::vector<long long>> out;
  for (long long p : ports) out.push_back({p});
  return out;
}

}  // namespace

TEST(ValueChecks, TheFactsOfADevicesRecords) {
  const vc::DeviceFacts f = plexo_facts();
  EXPECT_EQ(f.type, "Plexo I/O");
  // Asserted so the dereferences below cannot run on empty optionals.
  ASSERT_TRUE(f.inputs && f.outputs);
  EXPECT_EQ(f.inputs->size(), 32u);
  EXPECT_EQ(f.outputs->size(), 28u);
  // The output list starts at 1 and ends at 28.
  EXPECT_EQ(f.outputs->front(), 1);
  EXPECT_EQ(f.outputs->back(), 28);
  // This limit drives the width check below, where a width must be 1 to 16.
  EXPECT_EQ(f.max_channels_per_stream, 16);
  ASSERT_TRUE(f.link_offset_range);
  EXPECT_EQ(f.link_offset_range->first, 250);
  EXPECT_EQ(f.link_offset_range->second, 20000);
}

TEST(ValueChecks, ANewStreamsValuesAgainstTheirRules) {
  // Inputs list 1 to 32 in order, so erasing index 4 removes port 5.
  vc::DeviceFacts with_gap = plexo_facts();
  // A port between the lowest and the highest that the table does not list (a gap) is
  // no reason to refuse: the device has the last word on it.
  with_gap.inputs->erase(with_gap.inputs->begin() + 4);  // port 5
  vc::DeviceFacts listing_nothing = plexo_facts();
  listing_nothing.outputs.reset();  // a table that is not an object states nothing

  // Senders are checked against inputs and receivers against outputs; the first bad port is named
  // (29 of 27 to 30, not 30); with no width and no channels the width counts as 0; -1 channels
  // pass unchecked; and a link offset must lie within 250 to 20000, so 4000 passes and 100 is
  // refused.
  struct Case {
    const char* what;
    vc::NewStream stream;
    const vc::DeviceFacts* facts;  // null: the Plexo's
    // nullopt when the values pass; otherwise the refusal's field and message.
    std::optional<vc::Refusal> expected;
  } cases[] = {
      {"a sender within the rules", {"senders", "Mic", 2, channels({1, 2}), std::nullopt}, nullptr, std::nullopt},
      {"a receiver on the last outputs", {"receivers", "Rx", 2, channels({27, 28}), 4000}, nullptr, std::nullopt},
      {"a core's unnumbered channels", {"receivers", "Rx", 2, {{-1}, {-1}}, std::nullopt}, nullptr, std::nullopt},
      {"an empty label", {"receivers", "", 2, channels({1, 2}), std::nullopt}, nullptr,
       vc::Refusal{"the stream's label", "the label is empty"}},
      {"a label with a forbidden character", {"receivers", "Stage Mics|", 2, channels({1, 2}), std::nullopt}, nullptr,
       vc::Refusal{"the stream's label",
                   "'Stage Mics|' contains an illegal character. The following characters are not allowed: "
                   "~!*()\\/'\"[]|"}},
      {"a typed width beyond the device's channels", {"senders", "Mic", 20, channels({1, 2}), std::nullopt}, nullptr,
       vc::Refusal{"the stream's channel width", "'20' is out of range: a stream of this device has 1 to 16 channels"}},
      {"no channels", {"senders", "Mic", std::nullopt, {}, std::nullopt}, nullptr,
       vc::Refusal{"the stream's channel width", "'0' is out of range: a stream of this device has 1 to 16 channels"}},
      {"a port far beyond the outputs", {"receivers", "Rx", 1, channels({70000}), std::nullopt}, nullptr,
       vc::Refusal{"the stream's port", "'70000' is beyond the device's output ports: it has 28 output ports, 1 to 28"}},
      {"a block running past the outputs", {"receivers", "Rx", 4, channels({27, 28, 29, 30}), std::nullopt}, nullptr,
       vc::Refusal{"the stream's port", "'29' is beyond the device's output ports: it has 28 output ports, 1 to 28"}},
      {"a sender past the inputs", {"senders", "Mic", 2, channels({32, 33}), std::nullopt}, nullptr,
       vc::Refusal{"the stream's port", "'33' is beyond the device's input ports: it has 32 input ports, 1 to 32"}},
      {"port 0", {"senders", "Mic", 1, channels({0}), std::nullopt}, nullptr,
       vc::Refusal{"the stream's port", "'0' is not a port number: input ports count from 1"}},
      {"a gap in the listed ports", {"senders", "Mic", 2, channels({5, 6}), std::nullopt}, &with_gap, std::nullopt},
      {"a table that states nothing", {"receivers", "Rx", 1, channels({99}), std::nullopt}, &listing_nothing,
       std::nullopt},
      {"a link offset outside the device's range", {"receivers", "Rx", 2, channels({1, 2}), 100}, nullptr,
       vc::Refusal{"the stream's link offset", "'100' is outside the device's link offset range, 250 to 20000"}},
      {"the label before the ports", {"receivers", "", 1, channels({70000}), std::nullopt}, nullptr,
       vc::Refusal{"the stream's label", "the label is empty"}},
  };
  // Built once, so every case without its own facts checks against the same unchanged Plexo.
  const vc::DeviceFacts plexo = plexo_facts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last argument prefixes each refusal's field, so "the stream's" yields fields such as
    // "the stream's label".
    const vc::Check got = vc::new_stream(c.stream, c.facts ? *c.facts : plexo, "the stream's");
    // Check compares like an optional Refusal; on a mismatch the refusal's text, or "passed", is
    // printed.
    EXPECT_EQ(got, c.expected) << (got ? got->text() : std::string("passed"));
  }
  // A different prefix flows into the field, and text() joins field and message with a colon and a
  // space.
  const vc::Check refused = vc::new_stream({"receivers", "Rx", 1, channels({29}), std::nullopt}, plexo, "the receiver's");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(),
            "the receiver's port: '29' is beyond the device's output ports: it has 28 output ports, 1 to 28");
}
