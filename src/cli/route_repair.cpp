// `orvo routes --repair`: plan, confirmation, then each route repaired and its result.
#include "cli/route_repair.h"

#include "client/route_repair.h"

namespace orvo_cli {

int run_routes_repair(const Globals& g, const std::vector<network::DeviceReading>& readings,
                      const std::vector<network::Route>& routes, const RepairOptions& o) {
  // Splits the routes whose sender is gone into steps to carry out and routes left alone, each
  // with a reason.
  const network::RepairPlan plan = network::plan_repair(readings, routes);
  // Device indices in steps refer to `readings`, and `at` throws for an index outside it.
  auto named = [&](std::size_t i) { return Device{readings.at(i).entry.name, readings.at(i).entry.address}; };
  auto sender_text = [&](std::size_t device, const std::string& label, const std::string& uuid) {
    return readings.at(device).entry.name + ": " + (label.empty() ? uuid : label);
  };
  // Every device that is not online is listed here, because its routes could not be read. Any such
  // device makes the exit status a failure.
  std::vector<std::string> silent;
  for (const auto& d : readings) {
    if (d.state != network::DeviceState::online) {
      silent.push_back(d.entry.name + " (" + d.entry.address + "): " + network::state_text(d) +
                       "; its routes are unknown");
    }
  }

  if (!g.json) {
    std::string text;
    if (plan.steps.empty() && plan.left_alone.empty()) {
      text = "No route has lost its sender: nothing to repair\n";
    } else {
      text = "Repair plan" + std::string(o.dry_run ? " (dry run: nothing is sent)" : "") + ": " +
             std::to_string(plan.steps.size()) + (plan.steps.size() == 1 ? " route" : " routes") + " to repair, " +
             std::to_string(plan.left_alone.size()) + " left alone\n";
      if (!plan.steps.empty()) {
        std::vector<std::vector<std::string>> rows{{"RECEIVING DEVICE", "RECEIVER", "PORTS", "TAKES (GONE)", "WILL TAKE", "HOW"}};
        for (const network::RepairStep& s : plan.steps) {
          rows.push_back({readings[s.receiving_device].entry.name, s.receiver_label, s.ports,
                          sender_text(s.sending_device, "", s.gone_uuid),
                          sender_text(s.sending_device, s.sender_label, "") + " (" + s.sender_uuid + ")",
                          network::repair_way_text(s.way)});
        }
        text += table(rows);
      }
      if (!plan.left_alone.empty()) {
        std::vector<std::vector<std::string>> rows{{"RECEIVING DEVICE", "RECEIVER", "PORTS", "TAKES (GONE)", "LEFT ALONE: WHY"}};
        for (const network::LeftAlone& l : plan.left_alone) {
          rows.push_back({readings[l.receiving_device].entry.name, l.receiver_label, l.ports,
                          l.sending_device ? sender_text(*l.sending_device, "", l.gone_uuid) : l.gone_uuid, l.reason});
        }
        // The blank line separating the two tables is added only when the steps table was printed.
        text += (plan.steps.empty() ? "" : "\n") + table(rows);
      }
    }
    for (const std::string& s : silent) text += s + "\n";
    print_raw(text);
  }

  std::vector<network::RepairResult> results;
  // Nothing is sent and no confirmation is asked on a dry run or when there are no steps.
  if (!o.dry_run && !plan.steps.empty()) {
    confirm_or_refuse(o.yes,
                      "Repair " + std::to_string(plan.steps.size()) +
                          (plan.steps.size() == 1 ? " route" : " routes") + " as planned?",
                      "routes --repair");
    // One session serves every step, so requests to the same device share it.
    DeviceSession s;
    for (const network::RepairStep& step : plan.steps) {
      // Steps run in plan order, and each result sits at its step's index. The JSON and the result
      // table pair them by that index.
      results.push_back(network::carry_out_repair(step, readings[step.receiving_device].entry, s, g.port));
    }
  }
  std::size_t failed = 0;
  for (const auto& r : results) failed += r.repaired ? 0 : 1;
  // A dry run has no results, so it is ok only when nothing is left alone and every device
  // answered.
  const bool ok = failed == 0 && plan.left_alone.empty() && silent.empty();

  if (g.json) {
    Value repairs = Value::array();
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      const network::RepairStep& s = plan.steps[i];
      Value v = Value::object();
      v["receiving_device"] = named(s.receiving_device).json();
      v["uuid"] = s.receiver_uuid;
      v["label"] = s.receiver_label;
      v["ports"] = s.ports;
      v["sending_device"] = named(s.sending_device).json();
      v["gone_sender_uuid"] = s.gone_uuid;
      v["sender"] = Value{{"uuid", s.sender_uuid}, {"label", s.sender_label}, {"channels", s.channels}};
      v["plan"] = s.way == network::RepairWay::write_source ? "write source" : "make again";
      v["source"] = s.source;
      // After a dry run there are no results, so the step shows only its plan, with no `repaired`,
      // `way`, `detail` or `lost`.
      if (i < results.size()) {
        v["repaired"] = results[i].repaired;
        // The way is read from the result, which may differ from the planned one.
        v["way"] = results[i].way == network::RepairWay::write_source ? "write source" : "make again";
        v["detail"] = results[i].detail;
        v["lost"] = results[i].lost.empty() ? Value(nullptr) : Value(results[i].lost);
      }
      repairs.push_back(v);
    }
    Value left = Value::array();
    for (const network::LeftAlone& l : plan.left_alone) {
      Value v = Value::object();
      v["receiving_device"] = named(l.receiving_device).json();
      v["uuid"] = l.receiver_uuid;
      v["label"] = l.receiver_label;
      v["ports"] = l.ports;
      v["sending_device"] = l.sending_device ? named(*l.sending_device).json() : Value(nullptr);
      v["gone_sender_uuid"] = l.gone_uuid;
      v["reason"] = l.reason;
      left.push_back(v);
    }
    Value unknown = Value::array();
    for (const auto& d : readings) {
      if (d.state != network::DeviceState::online) unknown.push_back(Device{d.entry.name, d.entry.address}.json());
    }
    Value doc = Value::object();
    doc["ok"] = ok;
    doc["dry_run"] = o.dry_run;
    doc["repairs"] = repairs;
    doc["left_alone"] = left;
    // For example, 3 results with 1 failed report 2 repaired.
    doc["repaired"] = results.size() - failed;
    doc["failed"] = failed;
    doc["unknown"] = unknown;
    print_json(doc);
  } else if (!results.empty()) {
    std::vector<std::vector<std::string>> rows{{"RECEIVING DEVICE", "RECEIVER", "RESULT", "DETAIL"}};
    for (std::size_t i = 0; i < results.size(); ++i) {
      const network::RepairStep& s = plan.steps[i];
      rows.push_back({readings[s.receiving_device].entry.name, s.receiver_label,
                      results[i].repaired ? "repaired" : "failed", results[i].detail});
    }
    print_raw("\nResult:\n" + table(rows));
  }
  for (const auto& r : results) {
    // Lost items go to stderr in both text and JSON modes.
    if (!r.lost.empty()) print_error("LOST: " + r.lost);
  }
  return ok ? exit_ok : exit_failed;
}

}  // namespace orvo_cli
