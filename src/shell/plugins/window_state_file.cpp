/*
 * Turns the text of the state file into geometry and back, keeping what it cannot interpret.
 * read_window_state sorts each entry into windows or unreadable while entries holds them all.
 * window_state_text later starts from those entries, and writing_loses_damaged_state tells the
 * caller beforehand whether that would cost anything.
 */
#include "shell/plugins/window_state_file.h"

#include <climits>
#include <cstdint>

#include "shell/bounded_json.h"

namespace shell {
namespace {

using Json = nlohmann::ordered_json;

// The file is one object of small objects; anything deeper is not ours.
constexpr std::size_t kMaxFileDepth = 16;

// All ten keys must be present with the right type. On false, out may be partly filled, so the
// caller has to discard it.
bool read_geometry(const Json& value, WindowGeometry& out) {
  if (!value.is_object()) return false;
  auto integer = [&](const char* key, int& field) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number_integer()) return false;
    // Beyond int's range is no size or place on any screen.
    if (found->is_number_unsigned()) {
      // Checked before narrowing to int, where 4294967297 would turn into 1.
      if (found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX)) return false;
    } else if (found->get<std::int64_t>() < INT_MIN || found->get<std::int64_t>() > INT_MAX) {
      return false;
    }
    field = found->get<int>();
    return true;
  };
  auto flag = [&](const char* key, bool& field) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_boolean()) return false;
    field = found->get<bool>();
    return true;
  };
  return integer("width", out.width) && integer("height", out.height) && integer("x", out.x) &&
         integer("y", out.y) && integer("prev_x", out.prev_x) && integer("prev_y", out.prev_y) &&
         flag("maximized", out.maximized) && flag("visible", out.visible) && flag("decorated", out.decorated) &&
         flag("fullscreen", out.fullscreen);
}

}  // namespace

WindowStateFile read_window_state(std::string_view text) {
  WindowStateFile file;
  BoundedJson parsed = parse_json_within_depth(text, kMaxFileDepth);
  if (parsed.outcome != BoundedJson::Outcome::parsed) {
    file.damage = parsed.error.empty() ? "not JSON" : parsed.error;
    return file;
  }
  if (!parsed.value.is_object()) {
    file.damage = "not a JSON object";
    return file;
  }
  file.entries = std::move(parsed.value);
  for (const auto& [label, value] : file.entries.items()) {
    WindowGeometry geometry;
    if (read_geometry(value, geometry)) {
      file.windows.emplace(label, geometry);
    } else {
      file.unreadable.insert(label);
    }
  }
  return file;
}

// Every element is a pair led by a string, so the JSON library builds an object, not an array.
Json geometry_to_json(const WindowGeometry& g) {
  return {{"width", g.width},         {"height", g.height},   {"x", g.x},
          {"y", g.y},                 {"prev_x", g.prev_x},   {"prev_y", g.prev_y},
          {"maximized", g.maximized}, {"visible", g.visible}, {"decorated", g.decorated},
          {"fullscreen", g.fullscreen}};
}

// With a and b in the file and b and c in current, a is copied unchanged, b is overwritten in its
// position and c is appended.
std::string window_state_text(const WindowStateFile& before, const std::map<std::string, WindowGeometry>& current) {
  Json file = before.entries;
  for (const auto& [label, geometry] : current) file[label] = geometry_to_json(geometry);
  // A label that is not valid UTF-8 gets replacement characters; the default handler would throw.
  return file.dump(2, ' ', false, Json::error_handler_t::replace);
}

// An unreadable entry matters only if current has the same label; otherwise it is written back as
// it was.
bool writing_loses_damaged_state(const WindowStateFile& before,
                                 const std::map<std::string, WindowGeometry>& current) {
  if (before.damage) return true;
  for (const auto& label : before.unreadable) {
    if (current.count(label) != 0) return true;
  }
  return false;
}

std::optional<std::string> restore_state_label(const Json& args) {
  const auto label = args.find("label");
  // Arguments that are not an object also end here, since find then returns end().
  if (label == args.end() || !label->is_string()) return std::nullopt;
  return label->get<std::string>();
}

}  // namespace shell
