// The model table and the host-name rule.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/errors.h"
#include "api/model_values.h"

using orvo_module::Value;

namespace {

// Compares the table row by row: same size, same order of models, and each model's type.
TEST(ApiModelTable, AllRowsMapToTheirTypes) {
  struct Row {
    const char* model;
    const char* type;
  } rows[] = {
      {"TolvaX Core", "Tolva-X Core"},
      {"Selka2 IP Gateway", "Selka2 IP Gateway"},
      {"Morvek Audio Selka2 IP Gateway", "Selka2 IP Gateway"},
      {"KM7100", "Selka2 IP Gateway"},
      {"KM7101", "Selka2 IP Gateway"},
      {"TolvaX Combo", "Tolva-X Combo I/O"},
      {"KM7110", "Tolva-X Combo I/O"},
      {"TolvaX Analogue", "Tolva-X Analogue I/O"},
      {"KM7111", "Tolva-X Analogue I/O"},
      {"TolvaX AES3", "Tolva-X AES3 I/O"},
      {"TolvaX AES", "Tolva-X AES3 I/O"},
      {"Tolva-X Core", "Tolva-X Core"},
      {"Tolva-X Combo I/O", "Tolva-X Combo I/O"},
      {"Tolva-X Analogue I/O", "Tolva-X Analogue I/O"},
      {"Tolva-X AES I/O", "Tolva-X AES I/O"},
      {"Tolva-X AES3 I/O", "Tolva-X AES3 I/O"},
      {"KM7112", "Tolva-X AES3 I/O"},
      {"KM7120", "Selka2-AoIP box"},
      {"Selka2-AoIP box", "Selka2-AoIP box"},
      {"KM7120 Selka2-AoIP box", "Selka2-AoIP box"},
      {"KM7130", "Zephon Core"},
      {"Zephon Core", "Zephon Core"},
      {"KM7140", "Plexo I/O"},
      {"Plexo I/O", "Plexo I/O"},
      {"KM7150", "Solid Grid I/O"},
      {"Solid Grid Digital AES 32x32 I/O", "SG Digital AES 32x32 I/O"},
      {"Solid Grid Digital AES 16x16 I/O", "SG Digital AES 16x16 I/O"},
      {"Solid Grid Analogue 48x16 I/O", "SG Analogue 48x16 I/O"},
      {"Solid Grid Analogue 24x8 I/O", "SG Analogue 24x8 I/O"},
      {"Solid Grid Analogue 12x4 I/O", "SG Analogue 12x4 I/O"},
      {"Solid Grid Analogue 32x32 I/O", "SG Analogue 32x32 I/O"},
      {"Voxa Panel", "Voxa Panel"},
      {"KM7160", "Voxa Panel"},
  };
  // ASSERT, not EXPECT, so the loop below never indexes past a shorter table.
  ASSERT_EQ(std::size(rows), models::model_table().size());
  std::set<std::string> types;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(models::model_table()[i].model, rows[i].model);
    EXPECT_EQ(models::device_type_for_model(rows[i].model), rows[i].type) << rows[i].model;
    types.insert(rows[i].type);
  }
  // The 33 rows name 17 distinct types. device_types must hold exactly that set, whatever its
  // order or repeats.
  EXPECT_EQ(types.size(), 17u);
  EXPECT_EQ(std::set<std::string>(models::device_types().begin(), models::device_types().end()), types);
}

TEST(ApiModelTable, UnlistedModelsGiveThemselvesExactly) {
  // The lookup is exact. A different letter case, a trailing space, an unknown code or the empty
  // string each comes back unchanged.
  for (const char* model : {"km7140", "plexo i/o", "KM7199", "Tolva-X AES I/O ", "", "Ostra SG 8x8", "TOLVAX CORE"}) {
    EXPECT_EQ(models::device_type_for_model(model), model);
  }
  // KM7150 maps to the long "Solid Grid" name, not one of the "SG" abbreviations the full Solid
  // Grid models get.
  std::string km7150 = models::device_type_for_model("KM7150");
  EXPECT_NE(km7150.find("Solid Grid"), std::string::npos);
  EXPECT_EQ(km7150.find("SG"), std::string::npos);
}

TEST(ApiModelTable, ModelValuesOfOtherKinds) {
  using orvo_module::decode_json;
  // A string is looked up, null gives no type, and numbers and booleans come back as their value
  // text ("True"). Objects and arrays throw ReplyShapeError.
  EXPECT_EQ(orvo_module::device_type_for_model_value(Value("KM7140")), "Plexo I/O");
  EXPECT_EQ(orvo_module::device_type_for_model_value(Value(nullptr)), std::nullopt);
  EXPECT_EQ(orvo_module::device_type_for_model_value(Value(7140)), "7140");
  EXPECT_EQ(orvo_module::device_type_for_model_value(Value(true)), "True");
  EXPECT_THROW(orvo_module::device_type_for_model_value(decode_json(R"({"code": 404, "error": "x"})")),
               orvo_module::ReplyShapeError);
  EXPECT_THROW(orvo_module::device_type_for_model_value(decode_json(R"(["KM7140"])")), orvo_module::ReplyShapeError);
}

// The host name is hid-slot-pri or hid-slot-sec plus ".local". Truth of "primary" decides between
// them (null, false and 0 give sec), and hid and slot appear as their value text, so null becomes
// "None". Extra keys are ignored.
TEST(ApiHostname, BuiltFromHidSlotAndPrimary) {
  struct Case {
    const char* record;
    const char* hostname;
  } cases[] = {
      {R"({"hid": "A7", "slot": 3, "primary": true})", "A7-3-pri.local"},
      {R"({"hid": "A7", "slot": 3, "primary": false})", "A7-3-sec.local"},
      {R"({"hid": "A7", "slot": 3, "primary": null})", "A7-3-sec.local"},
      {R"({"hid": "A7", "slot": 3, "primary": 0})", "A7-3-sec.local"},
      {R"({"primary": 1, "slot": "2", "hid": 4096, "other": []})", "4096-2-pri.local"},
      {R"({"hid": null, "slot": 1.5, "primary": "yes"})", "None-1.5-pri.local"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvo_module::hostname_from_record(orvo_module::decode_json(c.record)), c.hostname) << c.record;
  }
  // A missing "primary" or "hid", a non-object, or null each throws rather than defaulting.
  for (const char* bad : {R"({"hid": "A7", "slot": 3})", R"({"slot": 3, "primary": true})", R"([1, 2, 3])", "null",
                          R"({"code": 404, "error": "not found"})"}) {
    EXPECT_THROW(orvo_module::hostname_from_record(orvo_module::decode_json(bad)), orvo_module::ReplyShapeError)
        << bad;
  }
}

}  // namespace
