/*
 * Maps model strings, as devices report them, to device types, and lists the distinct types that
 * mapping yields. Both arrays are static constexpr, built at compile time, so the references
 * handed out stay valid for the whole run. Their sizes, 33 and 17, are repeated in the header's
 * declarations and must change together. device_types is a separate literal rather than one
 * derived from the table, so a new type added to the table appears in that list only when it is
 * added there too.
 */
#include "models/model_table.h"

namespace models {

const std::array<ModelEntry, 33>& model_table() {
  // Several model strings may map to one type, and a type's own name is also listed as a model so
  // that it maps to itself. Row order decides which row a lookup finds first.
  static constexpr std::array<ModelEntry, 33> table{{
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
  }};
  return table;
}

const std::array<std::string_view, 17>& device_types() {
  // These are the table's types in order of first appearance. A type is not added here
  // automatically when a row with a new type joins the table.
  static constexpr std::array<std::string_view, 17> types{
      "Tolva-X Core",          "Selka2 IP Gateway",        "Tolva-X Combo I/O",
      "Tolva-X Analogue I/O",  "Tolva-X AES3 I/O",         "Tolva-X AES I/O",
      "Selka2-AoIP box",       "Zephon Core",              "Plexo I/O",
      "Solid Grid I/O",        "SG Digital AES 32x32 I/O", "SG Digital AES 16x16 I/O",
      "SG Analogue 48x16 I/O", "SG Analogue 24x8 I/O",     "SG Analogue 12x4 I/O",
      "SG Analogue 32x32 I/O", "Voxa Panel",
  };
  return types;
}

std::string device_type_for_model(std::string_view model) {
  // The scan is linear over all 33 rows and stops at the first exact, case-sensitive match. A
  // string that differs in case or spacing matches no row.
  for (const ModelEntry& e : model_table()) {
    if (e.model == model) return std::string(e.type);
  }
  // A model not found in the table is returned as given, so callers always get a non-throwing
  // answer.
  return std::string(model);
}

}  // namespace models
