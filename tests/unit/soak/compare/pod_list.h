#pragma once

// Pod lists built for the comparison's tests.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace soak_test {

// A pod list as kubectl gives it: the pod's node, its container's message.
inline std::string PodList(const std::vector<std::tuple<std::string, std::string, std::string, bool>>& pods) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [name, node, message, last_state] : pods) {
    nlohmann::json terminated = {{"exitCode", 0}, {"message", message}};
    nlohmann::json status = {{"name", "soak"}};
    status[last_state ? "lastState" : "state"] = {{"terminated", terminated}};
    if (last_state) status["state"] = {{"running", nlohmann::json::object()}};
    nlohmann::json pod = {{"kind", "Pod"}};
    // Each field where kubectl's JSONPath names it.
    for (const auto& [path, value] :
         {std::pair{".metadata.name", nlohmann::json(name)},
          std::pair{".spec.nodeName", nlohmann::json(node)},
          std::pair{".status.containerStatuses", nlohmann::json::array({status})}}) {
      std::string pointer = path;
      std::ranges::replace(pointer, '.', '/');
      pod[nlohmann::json::json_pointer(pointer)] = value;
    }
    items.push_back(pod);
  }
  return nlohmann::json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", items}}.dump();
}

}  // namespace soak_test
