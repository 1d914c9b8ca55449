// The bounded parse of JSON from outside: it accepts exactly the texts that nlohmann's
// parser accepts and that nest no deeper than the limit, and then gives the same tree.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "support/json_reader.hpp"

namespace qj = quillbrook::support::json;
namespace qf = quillbrook::fuzz;

namespace {

// The deepest nesting of arrays and objects in the tree, walked without recursion
// since the tree can be far deeper than the stack allows.
int depth_of(const nlohmann::json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, above] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& element : *value) pending.emplace_back(&element, above + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qf::as_text(data, size);
  const auto bounded = qj::parse_bounded(text);
  const auto plain = nlohmann::json::parse(text, nullptr, false);
  if (plain.is_discarded()) {
    qf::check(bounded.is_discarded(), "text that is not JSON is refused", text);
    return 0;
  }
  const bool within = depth_of(plain) <= qj::kMaxNestingDepth;
  qf::check(bounded.is_discarded() != within, "refused exactly when nested too deep", text);
  if (within) qf::check(bounded == plain, "the tree is the parser's", text);
  return 0;
}
