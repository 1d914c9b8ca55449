/*
 * Converts the per-window state map to and from JSON and the state file. Writing emits all ten
 * fields of every record. Reading keeps a record only when each field is present with the right
 * kind and, for integers, fits its target type. Loading reads at most 1 MiB and turns any read
 * failure into an empty map, while saving creates the folder and writes through a ".tmp" sibling.
 * is_sane then bounds what may be restored.
 */
#include "shell/window_state.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "support/atomic_file.hpp"
#include "support/json_reader.hpp"
#include "support/paths.hpp"

namespace quillbrook::shell {

namespace {

// Width and height may equal kMaxExtent, but each coordinate must lie strictly inside ±kMaxOffset,
// so -65536 and 65536 both fail is_sane.
constexpr std::uint32_t kMaxExtent = 16384;
constexpr std::int32_t kMaxOffset = 65536;

// Gives nothing for a missing key, a non-integer (1.5 or "5") or a value outside T. A non-negative
// number parsed from text is held as unsigned, so it is checked against the maximum alone; a
// negative one is checked against both ends as int64. Example: 5000000000 for int32 is refused,
// and -1 for uint32 is refused.
template <class T>
std::optional<T> integer_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(value);
  }
  const auto value = it->get<std::int64_t>();
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

// Only JSON true or false counts; 0, 1 or "true" give nothing.
std::optional<bool> bool_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::string window_states_to_json(const WindowStates& states) {
  // ordered_json keeps the keys of each record in the order assigned below, while the labels come
  // out in the map's sorted order.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [label, s] : states) {
    nlohmann::ordered_json record;
    record["width"] = s.width;
    record["height"] = s.height;
    record["x"] = s.x;
    record["y"] = s.y;
    record["prev_x"] = s.prev_x;
    record["prev_y"] = s.prev_y;
    record["maximized"] = s.maximized;
    record["visible"] = s.visible;
    record["decorated"] = s.decorated;
    record["fullscreen"] = s.fullscreen;
    root[label] = std::move(record);
  }
  return root.dump(2);
}

WindowStates window_states_from_json(std::string_view text) {
  WindowStates states;
  const auto root = support::json::parse_bounded(text);
  // Anything other than a JSON object at the top level gives an empty map.
  if (!root.is_object()) return states;
  for (const auto& [label, record] : root.items()) {
    if (!record.is_object()) continue;
    const auto width = integer_field<std::uint32_t>(record, "width");
    const auto height = integer_field<std::uint32_t>(record, "height");
    const auto x = integer_field<std::int32_t>(record, "x");
    const auto y = integer_field<std::int32_t>(record, "y");
    const auto prev_x = integer_field<std::int32_t>(record, "prev_x");
    const auto prev_y = integer_field<std::int32_t>(record, "prev_y");
    const auto maximized = bool_field(record, "maximized");
    const auto visible = bool_field(record, "visible");
    const auto decorated = bool_field(record, "decorated");
    const auto fullscreen = bool_field(record, "fullscreen");
    // All or nothing per record: one missing or ill-typed field drops that label entirely, so no
    // half-filled state with zero defaults is ever restored. The other labels are unaffected.
    if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible ||
        !decorated || !fullscreen) {
      continue;
    }
    states[label] = WindowState{*width,  *height,    *x,       *y,         *prev_x,
                                *prev_y, *maximized, *visible, *decorated, *fullscreen};
  }
  return states;
}

WindowStates load_window_states(const std::filesystem::path& file) {
  // A few hundred bytes per window.
  constexpr std::uint64_t kMaxFileBytes = 1 << 20;
  auto text = support::read_whole_file(file, kMaxFileBytes);
  // A missing, unreadable, oversized or non-regular file gives the same empty map as a file with
  // no records.
  if (!text) return {};
  return window_states_from_json(*text);
}

support::Result<void> save_window_states(const std::filesystem::path& file,
                                         const WindowStates& states) {
  // The temporary name is the target plus ".tmp", written with the default options: no fsync, mode
  // 0600, and the temporary left in place on failure.
  if (auto created = support::create_private_folder(file.parent_path()); !created) return created;
  return support::write_file_atomically(file, file.string() + ".tmp",
                                        window_states_to_json(states));
}

// Example with minimum 400×300: a 1200×800 window at x = -100 passes, while one 20000 wide or at x
// = 65536 fails.
bool is_sane(const WindowState& state, std::uint32_t min_width, std::uint32_t min_height) {
  const auto within = [](std::int32_t v) { return v > -kMaxOffset && v < kMaxOffset; };
  return state.width >= min_width && state.height >= min_height && state.width <= kMaxExtent &&
         state.height <= kMaxExtent && within(state.x) && within(state.y) && within(state.prev_x) &&
         within(state.prev_y);
}

}  // namespace quillbrook::shell
